// Record.h - dravik record.
// Chosen analog inputs, with each card's digital inputs and pulses, sampled at a steady rate into CSV, timed
// by the driver's scans and the wall clock.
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

// What `record --broker` records: the Sparkplug B data of a group on a broker (every node, or
// one), into an HDF5 file, until the duration (0: a signal) ends it.
struct TBrokerRecordOptions {
  std::string Url, Username, PasswordFile, TlsCa, TlsCert, TlsKey;
  std::string Group;
  std::string Node;  // empty: every node of the group
  std::string Hdf5;
  bool Force = false;
  double Duration = 0.0;
};

// A Sparkplug host application on the broker (tools/bridge/RecordBroker.cpp): every birth and
// death into the file's event table, every metric that reads as a number (Boolean as 0 and 1)
// into its samples with the metric's own timestamp (else its message's) and the edge node's
// historical mark, samples kept in time order within each flush; a node whose births it has not
// seen is asked for them. Exit 0 at the end or on SIGINT, SIGTERM, SIGHUP; 1 when the broker
// refused us or the file cannot be written (a full disk: the file holds what was flushed).
int RecordFromBroker(const TBrokerRecordOptions& options);

// "record --channels CARD:CHANNELS... --rate HZ --duration S [--csv FILE | --hdf5 FILE [--force]]
// [--activate]"; a --csv name ending in .h5 or .hdf5 writes HDF5 too.
void AddRecordCommand(CLI::App& app, std::function<int()>& run);

}  // namespace Tool
