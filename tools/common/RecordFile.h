// RecordFile.h - where dravik record puts its rows.
// A CSV file (or standard output) or an HDF5 file, behind one interface.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/Result.h"

namespace Tool {

// One card and the analog inputs to record of it, in the order given.
struct TCardChannels {
  std::int32_t Card = 0;
  std::vector<std::int32_t> Channels;
};

// What a recording holds and under what settings it was taken, known before its first row.
struct TRecordLayout {
  std::vector<TCardChannels> Channels;
  std::uint16_t Fscan = 0;            // the driver's scans per second
  double Rate = 0.0;                  // rows asked per second
  long long RowsAsked = 0;            // round(duration x rate), at least one
  std::string StartUtc;               // the wall clock at the start, ISO 8601
  std::string DriverRoute;            // which driver the load reached, for people
  std::array<std::array<std::uint8_t, 16>, 4> OutputRanges{};  // DACRanges of every card
};

// One row. Volts holds the analog inputs of every card in the layout's order, one card after
// the other; Bits and Pulses one number per card.
struct TRecordRow {
  double TimeSeconds = 0.0;
  std::uint64_t Scans = 0;
  std::int64_t WallMicroseconds = 0;
  std::string WallText;
  std::vector<double> Volts;
  std::vector<std::uint8_t> Bits;
  std::vector<std::int32_t> Pulses;
};

// What the recorder knows of the rows so far, as it says it on standard error at the end.
struct TRecordCounts {
  long long Written = 0;
  long long Repeated = 0;  // rows whose scan count had not moved since the row before
  long long Missed = 0;    // rows due while no driver answered, not written
  std::string Ended;       // empty while recording; at the end how: "done", "signal", ...
};

class TRecordFile {
public:
  virtual ~TRecordFile() = default;
  // An error ends the recording: the file cannot take more (a full disk, an I/O error).
  [[nodiscard]] virtual Platform::TStatus Append(const TRecordRow& row) = 0;
  // Called now and then while recording: a file that keeps counts brings them up to date.
  virtual void Note(const TRecordCounts& counts) = 0;
  // The rows the file holds for sure: those written out.
  virtual long long Held() const = 0;
  // Everything written reaches the file, with the final counts; the file is closed.
  [[nodiscard]] virtual Platform::TStatus Finish(const TRecordCounts& counts) = 0;
};

// CSV into `path`, or standard output when it is empty. An existing file is replaced.
Platform::TResult<std::unique_ptr<TRecordFile>> OpenCsvRecording(const std::string& path, const TRecordLayout& layout);

// Whether this build writes HDF5; when not, OpenHdf5Recording says so.
extern const bool Hdf5Recordings;

// A new HDF5 file at `path` (an existing one is refused unless `replace`), in single-writer /
// multiple-reader mode: readers may open it while it grows, and what it holds on disk opens
// whole after a crash, with every row up to the last flush. Rows are flushed at least every
// second and whenever a chunk fills.
Platform::TResult<std::unique_ptr<TRecordFile>> OpenHdf5Recording(const std::string& path, const TRecordLayout& layout,
                                                                  bool replace);

// A recording of the Sparkplug data on a broker, told before its first sample.
struct TBrokerLayout {
  std::string Broker;  // the URL, never a password
  std::string Group;
  std::string Node;    // empty: every node of the group
  std::string StartUtc;
};

// A birth or a death of a node or of a device (empty Device for the node's own).
struct TBrokerEvent {
  std::uint64_t Timestamp = 0;  // the message's own, milliseconds since the epoch (0: none)
  std::uint64_t Received = 0;   // the recorder's clock when it came, the same unit
  std::string Type;             // NBIRTH, NDEATH, DBIRTH, DDEATH
  std::string Node, Device;
  std::int64_t BdSeq = -1;      // the node's birth/death sequence number; -1 when it gives none
};

// The broker's recording: a table of the metrics met (node, device, name, data type), one of
// the samples (the metric's own timestamp, the metric's row, the value as a number, whether
// the edge node marked it historical) and one of the events. New metrics may come at any time,
// so the file holds tables that grow rather than a dataset per metric: the single-writer /
// multiple-reader mode creates no object once it is on.
class TBrokerFile {
public:
  virtual ~TBrokerFile() = default;
  // The metric's row in the metrics table, added when it is new; an error when a name is longer
  // than the table holds (64 bytes for a node or device, 128 for a metric).
  [[nodiscard]] virtual Platform::TResult<std::uint32_t> Metric(const std::string& node, const std::string& device,
                                                                const std::string& name, const std::string& type) = 0;
  [[nodiscard]] virtual Platform::TStatus Sample(std::uint64_t timestamp, std::uint32_t metric, double value,
                                                 bool historical) = 0;
  [[nodiscard]] virtual Platform::TStatus Event(const TBrokerEvent& event) = 0;
  // Called often: what is kept is written and flushed once half a second has passed.
  [[nodiscard]] virtual Platform::TStatus Tick() = 0;
  virtual long long SamplesHeld() const = 0;
  [[nodiscard]] virtual Platform::TStatus Finish(const std::string& ended) = 0;
};

Platform::TResult<std::unique_ptr<TBrokerFile>> OpenBrokerHdf5(const std::string& path, const TBrokerLayout& layout,
                                                               bool replace);

// Whether `path` names an HDF5 file by its ending (.h5, .hdf5, .he5, any case).
bool Hdf5Name(const std::string& path);

}  // namespace Tool
