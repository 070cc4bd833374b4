// Record.h - dravik record: chosen analog inputs, with each card's digital inputs and pulses, sampled at a steady rate into CSV, timed by the driver's scans and the wall clock.
#pragma once

#include "CommandLineFwd.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "RecordFile.h"
#include "platform/base/Result.h"

namespace Tool {

// Reads "CARD:CHANNELS", where CHANNELS is a list of channels and ranges joined by commas
// ("0:0-3", "2:1,4,8-11"), and adds it to `list`. The error names the part that is wrong: a
// card outside 0 to 3, a channel outside 0 to 15, a range that runs backwards, a channel
// named twice, a card named twice.
Platform::TStatus AddCardChannels(const std::string& text, std::vector<TCardChannels>& list);

struct TRecordOptions {
  std::vector<TCardChannels> Channels;
  double Rate = 10.0;      // samples per second
  double Duration = 1.0;   // seconds
  std::string Csv;         // the file; standard output when empty and there is no Hdf5
  std::string Hdf5;        // an HDF5 file instead (RecordFile.h, RecordHdf5Posix.cpp)
  bool Force = false;      // an existing HDF5 file is replaced
  bool Activate = false;   // Active := true on the first card's component first
};

// Samples round(duration x rate) rows, at least one, the first at once and the others 1/rate
// apart on the monotonic clock. Each row holds:
//   time_s      seconds since the first row by the driver: the scans counted since then on the
//               first card named (ScanCount, followed across its wrap) divided by Fscan
//   scans       those scans
//   wall_clock  the system's clock when the row was taken, UTC, ISO 8601 to the microsecond
//   cC_aiN      volts of analog input N of card C (GetAnalogIn), for each channel named
//   cC_di       card C's digital inputs 0 to 7 as one number, bit N for input N
//   cC_pulses   pulses counted on card C since the first row (GetCountPulses)
// It says on standard error when the rate asked is above the driver's scan rate, and at the
// end when rows repeated the scan before them (the driver refreshed the block less often than
// the rows were taken) or when acquisition was not running (the scans, and so time_s, stand
// still, from the start or since the driver came back). On a terminal, a progress line on
// standard error. Exit 1 without a block, when Fscan is 0, or when the file cannot be written;
// a file that stops taking rows (a full disk) ends the recording with what it holds so far.
// An HDF5 file holds the same rows, in the layout RecordHdf5Posix.cpp describes.
int Record(const TRecordOptions& options);

// "record --channels CARD:CHANNELS... --rate HZ --duration S [--csv FILE | --hdf5 FILE [--force]]
// [--activate]"; a --csv name ending in .h5 or .hdf5 writes HDF5 too.
void AddRecordCommand(CLI::App& app, std::function<int()>& run);

}  // namespace Tool
