// RecordHdf5Posix.cpp - dravik record's HDF5 file.
// A group per card, a chunked, compressed, growing dataset per kind, written in single-writer /
// multiple-reader mode.
//
// The layout (every name below is part of the file's format; a reader's guide is in doc/tool.md):
//   /                 attributes: format, tool, tool_version, library_version, hdf5_version,
//                     start_time_utc, driver_route, fscan, rate_hz, rows_asked, cards,
//                     rows_written, rows_repeated, rows_missed, ended
//   /time_s           float64 [rows]      seconds since the first row by the driver's scans
//   /scans            uint64 [rows]       those scans
//   /wall_clock       int64 [rows]        the system's clock, microseconds since the Unix epoch
//   /cardC            attributes: card, channels, channel_names, units, input_range_volts,
//                     output_range_codes
//   /cardC/ai         float64 [rows, channels]  volts
//   /cardC/di         uint8 [rows]        digital inputs 0 to 7, bit N for input N
//   /cardC/pulses     int32 [rows]        pulses counted since the first row
//
// Rows are kept in memory until a chunk fills or half a second has passed, then written and
// flushed: memory stays within about two chunks a dataset (ours and the library's cache),
// whatever the length of the recording.
#include <fcntl.h>
#include <hdf5.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include "DravikVersion.h"
#include "RecordFile.h"

namespace Tool {

const bool Hdf5Recordings = true;

namespace {

using Platform::TError;
using Platform::TErrorKind;
using Clock = std::chrono::steady_clock;

constexpr auto FlushPeriod = std::chrono::milliseconds(500);
constexpr std::size_t ChunkBytesGoal = 512 * 1024;  // the largest dataset's chunk at most
constexpr int DeflateLevel = 4;

// One HDF5 identifier, closed once by its own kind's close.
class THandle {
public:
  using TClose = herr_t (*)(hid_t);
  THandle() = default;
  THandle(hid_t id, TClose close) : FId(id), FClose(close) {}
  THandle(THandle&& other) noexcept : FId(std::exchange(other.FId, H5I_INVALID_HID)), FClose(other.FClose) {}
  THandle& operator=(THandle&& other) noexcept {
    if (this != &other) {
      Close();
      FId = std::exchange(other.FId, H5I_INVALID_HID);
      FClose = other.FClose;
    }
    return *this;
  }
  ~THandle() { Close(); }
  hid_t Get() const { return FId; }
  bool Valid() const { return FId >= 0; }
  // The close's own result: a file's close writes what is left.
  bool Close() {
    if (FId < 0) return true;
    const bool closed = FClose(FId) >= 0;
    FId = H5I_INVALID_HID;
    return closed;
  }

private:
  hid_t FId = H5I_INVALID_HID;
  TClose FClose = nullptr;
};

THandle Property(hid_t kind) { return THandle(H5Pcreate(kind), H5Pclose); }
THandle Scalar() { return THandle(H5Screate(H5S_SCALAR), H5Sclose); }
THandle Simple(std::vector<hsize_t> dims) {
  return THandle(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr), H5Sclose);
}
THandle TextType() {
  THandle type(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(type.Get(), H5T_VARIABLE);
  H5Tset_cset(type.Get(), H5T_CSET_UTF8);
  return type;
}

// What went wrong in the last call of the library: the system's word when it gave one (a full
// disk), else the innermost message of the library's error stack.
std::string LastError(int systemError) {
  if (systemError != 0) return std::strerror(systemError);
  std::string message = "the HDF5 library failed";
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned, const H5E_error2_t* entry, void* data) -> herr_t {
        if (entry->desc != nullptr && entry->desc[0] != '\0') {
          *static_cast<std::string*>(data) = entry->desc;
          return 1;  // the innermost is enough
        }
        return 0;
      },
      &message);
  return message;
}

// A write of `path` that failed, in the system's words or the library's.
TError WriteFailure(const std::string& path, int systemError) {
  return TError(TErrorKind::Io, "cannot write " + path + ": " + LastError(systemError));
}

// Attributes, each written whole once at its creation (the counts again later).
bool SetText(hid_t owner, const char* name, const std::string& value) {
  THandle type = TextType(), space = Scalar();
  THandle attribute(H5Acreate2(owner, name, type.Get(), space.Get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  const char* text = value.c_str();
  return attribute.Valid() && H5Awrite(attribute.Get(), type.Get(), &text) >= 0;
}

bool SetTexts(hid_t owner, const char* name, const std::vector<std::string>& values) {
  THandle type = TextType(), space = Simple({values.size()});
  THandle attribute(H5Acreate2(owner, name, type.Get(), space.Get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  std::vector<const char*> texts;
  for (const std::string& value : values) texts.push_back(value.c_str());
  return attribute.Valid() && H5Awrite(attribute.Get(), type.Get(), texts.data()) >= 0;
}

// `fileType` as it is stored, `memoryType` as `values` hold it.
template <typename TValue>
bool SetNumbers(hid_t owner, const char* name, hid_t fileType, hid_t memoryType, const std::vector<TValue>& values,
                bool scalar = false) {
  THandle space = scalar ? Scalar() : Simple({values.size()});
  THandle attribute(H5Acreate2(owner, name, fileType, space.Get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  return attribute.Valid() && H5Awrite(attribute.Get(), memoryType, values.data()) >= 0;
}

bool RewriteText(hid_t owner, const char* name, const std::string& value) {
  THandle type = TextType();
  THandle attribute(H5Aopen(owner, name, H5P_DEFAULT), H5Aclose);
  const char* text = value.c_str();
  return attribute.Valid() && H5Awrite(attribute.Get(), type.Get(), &text) >= 0;
}

bool RewriteCount(hid_t owner, const char* name, long long value) {
  THandle attribute(H5Aopen(owner, name, H5P_DEFAULT), H5Aclose);
  const std::int64_t number = value;
  return attribute.Valid() && H5Awrite(attribute.Get(), H5T_NATIVE_INT64, &number) >= 0;
}

// The attributes every recording of ours starts with: its format, the tool's and the libraries'
// versions, and when it began.
bool SetHeader(hid_t root, const char* format, const std::string& startUtc) {
  unsigned major = 0, minor = 0, release = 0;
  H5get_libversion(&major, &minor, &release);
  return SetText(root, "format", format) && SetText(root, "tool", "dravik record") &&
         SetText(root, "tool_version", DRAVIK_VERSION_STRING) && SetText(root, "library_version", DRAVIK_VERSION_STRING) &&
         SetText(root, "hdf5_version",
                 std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release)) &&
         SetText(root, "start_time_utc", startUtc);
}

// One growing dataset of `width` values a row (1 for a column), and the rows of it not yet written.
template <typename TValue>
class TColumn {
public:
  TColumn(hid_t memoryType, std::size_t width) : FMemoryType(memoryType), FWidth(width) {}

  bool Create(hid_t owner, const char* name, hid_t fileType, hsize_t chunkRows, const char* units) {
    const bool table = FWidth > 1 || FTable;
    std::vector<hsize_t> dims{0}, most{H5S_UNLIMITED}, chunk{chunkRows};
    if (table) {
      dims.push_back(FWidth);
      most.push_back(FWidth);
      chunk.push_back(FWidth);
    }
    THandle space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), most.data()), H5Sclose);
    THandle create = Property(H5P_DATASET_CREATE);
    H5Pset_chunk(create.Get(), static_cast<int>(chunk.size()), chunk.data());
    // Shuffle first: the bytes of like significance together, which deflate then packs well.
    H5Pset_shuffle(create.Get());
    H5Pset_deflate(create.Get(), DeflateLevel);
    H5Pset_fill_time(create.Get(), H5D_FILL_TIME_NEVER);
    THandle access = Property(H5P_DATASET_ACCESS);
    const std::size_t chunkBytes = chunkRows * FWidth * sizeof(TValue);
    H5Pset_chunk_cache(access.Get(), 101, std::max<std::size_t>(2 * chunkBytes, 64 * 1024), 1.0);
    FDataset = THandle(H5Dcreate2(owner, name, fileType, space.Get(), H5P_DEFAULT, create.Get(), access.Get()),
                       H5Dclose);
    if (!FDataset.Valid()) return false;
    FPending.reserve(chunkRows * FWidth);
    return units == nullptr || SetText(FDataset.Get(), "units", units);
  }

  // A two-dimensional dataset even for one channel: [rows, channels] whatever their number.
  void AsTable() { FTable = true; }

  void Add(TValue value) { FPending.push_back(value); }
  template <typename TIterator>
  void Add(TIterator first, TIterator last) {
    FPending.insert(FPending.end(), first, last);
  }

  // The rows kept written after the `FWritten` on file; false with errno or the library's error.
  bool Write() {
    const hsize_t rows = FPending.size() / FWidth;
    if (rows == 0) return true;
    const bool table = FWidth > 1 || FTable;
    std::vector<hsize_t> size{FWritten + rows}, start{FWritten}, count{rows};
    if (table) {
      size.push_back(FWidth);
      start.push_back(0);
      count.push_back(FWidth);
    }
    if (H5Dset_extent(FDataset.Get(), size.data()) < 0) return false;
    THandle fileSpace(H5Dget_space(FDataset.Get()), H5Sclose);
    if (!fileSpace.Valid() ||
        H5Sselect_hyperslab(fileSpace.Get(), H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) < 0)
      return false;
    THandle memorySpace(H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr), H5Sclose);
    if (H5Dwrite(FDataset.Get(), FMemoryType, memorySpace.Get(), fileSpace.Get(), H5P_DEFAULT, FPending.data()) < 0)
      return false;
    FWritten += rows;
    FPending.clear();
    return true;
  }

  bool Close() { return FDataset.Close(); }
  hsize_t Written() const { return FWritten; }
  std::uint64_t PendingBytes() const { return FPending.size() * sizeof(TValue); }

private:
  THandle FDataset;
  hid_t FMemoryType;
  std::size_t FWidth;
  bool FTable = false;
  hsize_t FWritten = 0;
  std::vector<TValue> FPending;
};

struct TCardColumns {
  THandle Group;
  TColumn<double> Volts;
  TColumn<std::uint8_t> Bits{H5T_NATIVE_UINT8, 1};
  TColumn<std::int32_t> Pulses{H5T_NATIVE_INT32, 1};
  std::size_t Channels;
  explicit TCardColumns(std::size_t channels) : Volts(H5T_NATIVE_DOUBLE, channels), Channels(channels) {}
};

// Room on the disk for the next flush, taken before the library writes: a write that fails half
// way leaves a file whose last flush is torn, so a flush that may not fit is not begun. The room
// is the rows kept and the metadata, twice over (a chunk written again goes to a new place before
// the old one is freed), kept beyond the file's end without changing its size.
class TRoom {
public:
  Platform::TStatus Keep(hid_t file, const std::string& path, std::uint64_t pendingBytes) {
    haddr_t end = 0;
    if (H5Fget_eoa(file, &end) < 0) return {};  // the library will tell
    const std::uint64_t bytes = 64 * 1024 + pendingBytes;
    const std::uint64_t wanted = end + 2 * bytes;
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && wanted > limit.rlim_cur)
      return TError(TErrorKind::Limit, "cannot write " + path + ": " + std::strerror(EFBIG) +
                                           " (the file size limit of " + std::to_string(limit.rlim_cur) + " bytes)");
    if (wanted <= FKept) return {};
    void* handle = nullptr;
    if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || handle == nullptr) return {};
    const int descriptor = *static_cast<int*>(handle);
    // Four times the room asked, so that most flushes find it kept already; else what is asked.
    int error = 0;
    for (const std::uint64_t keep : {end + 8 * bytes, wanted}) {
      if (fallocate(descriptor, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end), static_cast<off_t>(keep - end)) == 0) {
        FKept = keep;
        return {};
      }
      error = errno;
    }
    if (error == ENOSPC || error == EDQUOT || error == EFBIG)
      return TError(TErrorKind::Resource, "cannot write " + path + ": " + std::strerror(error));
    // A file system that keeps no room ahead: its free space instead.
    struct statvfs disk {};
    if (fstatvfs(descriptor, &disk) == 0 && static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < 2 * bytes)
      return TError(TErrorKind::Resource, "cannot write " + path + ": " + std::strerror(ENOSPC));
    return {};
  }

  // The room kept beyond the end goes back to the disk once the file is closed.
  void Release(const std::string& path) {
    if (FKept == 0) return;
    const int descriptor = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) return;
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && static_cast<std::uint64_t>(status.st_size) < FKept)
      (void)fallocate(descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, status.st_size,
                      static_cast<off_t>(FKept - static_cast<std::uint64_t>(status.st_size)));
    close(descriptor);
  }

private:
  std::uint64_t FKept = 0;  // the file's room on the disk reaches this far
};

// A file in the newest format (single-writer / multiple-reader mode needs it), its metadata
// cache within a bound (by default it may grow to 32 MiB as the chunk index does); an existing
// one only when `replace`.
THandle CreateFile(const std::string& path, bool replace, Platform::TStatus& status) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // errors are ours to tell, in one line
  // A write past the file size limit fails (EFBIG) and is told, rather than ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  THandle access = Property(H5P_FILE_ACCESS);
  H5Pset_libver_bounds(access.Get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  H5AC_cache_config_t cache{};
  cache.version = H5AC__CURR_CACHE_CONFIG_VERSION;
  if (H5Pget_mdc_config(access.Get(), &cache) >= 0) {
    cache.max_size = std::min<std::size_t>(cache.max_size, 2 * 1024 * 1024);
    cache.min_size = std::min<std::size_t>(cache.min_size, 512 * 1024);
    cache.initial_size = std::clamp<std::size_t>(cache.initial_size, cache.min_size, cache.max_size);
    cache.set_initial_size = true;
    H5Pset_mdc_config(access.Get(), &cache);
  }
  errno = 0;
  THandle file(H5Fcreate(path.c_str(), replace ? H5F_ACC_TRUNC : H5F_ACC_EXCL, H5P_DEFAULT, access.Get()), H5Fclose);
  if (!file.Valid()) {
    if (!replace && errno == EEXIST)
      status = TError(TErrorKind::Busy, path + " exists: record into another file, or give --force to replace it");
    else
      status = WriteFailure(path, errno);
  }
  return file;
}

// The new file `file`, its datasets made (`made`), into single-writer / multiple-reader mode.
// Else it is not a recording: `closeDatasets` closes what was made in it, and the file goes again.
template <class TCloseDatasets>
Platform::TStatus StartWriting(bool made, THandle& file, const std::string& path, TCloseDatasets closeDatasets) {
  errno = 0;
  if (made && H5Fstart_swmr_write(file.Get()) >= 0) return {};
  const std::string why = LastError(errno);
  closeDatasets();
  file.Close();
  std::remove(path.c_str());
  return TError(TErrorKind::Io, "cannot write " + path + ": " + why);
}

// A recording's end, once its datasets are closed (`closed`: all of them were): the file closed
// and its room given back; the flush's failure is told first, then the close's.
Platform::TStatus CloseFile(THandle& file, TRoom& room, const std::string& path, Platform::TStatus flushed,
                            bool closed) {
  errno = 0;
  closed = file.Close() && closed;
  room.Release(path);
  if (!flushed) return flushed;
  if (!closed) return WriteFailure(path, errno);
  return {};
}

class THdf5Recording : public TRecordFile {
public:
  explicit THdf5Recording(std::string path) : FPath(std::move(path)) {}

  Platform::TStatus Create(const TRecordLayout& layout, bool replace) {
    std::size_t widest = 1;
    for (const TCardChannels& card : layout.Channels) widest = std::max(widest, card.Channels.size());
    // About one flush period of rows a chunk, within the size goal and at least 64 rows.
    const double perFlush = layout.Rate * std::chrono::duration<double>(FlushPeriod).count() * 2.0;
    FChunkRows = static_cast<hsize_t>(
        std::clamp(std::ceil(perFlush), 64.0, static_cast<double>(ChunkBytesGoal / (widest * sizeof(double)))));

    Platform::TStatus created;
    FFile = CreateFile(FPath, replace, created);
    if (!created) return created;
    const hid_t root = FFile.Get();
    std::vector<std::int32_t> cards;
    for (const TCardChannels& card : layout.Channels) cards.push_back(card.Card);
    const std::vector<std::int64_t> zero{0};
    bool made =
        SetHeader(root, "dravik recording 1", layout.StartUtc) && SetText(root, "driver_route", layout.DriverRoute) &&
        SetNumbers(root, "fscan", H5T_STD_U16LE, H5T_NATIVE_UINT16, std::vector<std::uint16_t>{layout.Fscan}, true) &&
        SetNumbers(root, "rate_hz", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, std::vector<double>{layout.Rate}, true) &&
        SetNumbers(root, "rows_asked", H5T_STD_I64LE, H5T_NATIVE_INT64, std::vector<std::int64_t>{layout.RowsAsked},
                   true) &&
        SetNumbers(root, "cards", H5T_STD_I32LE, H5T_NATIVE_INT32, cards) &&
        SetNumbers(root, "rows_written", H5T_STD_I64LE, H5T_NATIVE_INT64, zero, true) &&
        SetNumbers(root, "rows_repeated", H5T_STD_I64LE, H5T_NATIVE_INT64, zero, true) &&
        SetNumbers(root, "rows_missed", H5T_STD_I64LE, H5T_NATIVE_INT64, zero, true) &&
        SetText(root, "ended", "") &&
        FTime.Create(root, "time_s", H5T_IEEE_F64LE, FChunkRows, "s") &&
        FScans.Create(root, "scans", H5T_STD_U64LE, FChunkRows, nullptr) &&
        FWall.Create(root, "wall_clock", H5T_STD_I64LE, FChunkRows, "microseconds since 1970-01-01T00:00:00Z");
    for (const TCardChannels& card : layout.Channels) {
      if (!made) break;
      FCards.push_back(std::make_unique<TCardColumns>(card.Channels.size()));
      TCardColumns& columns = *FCards.back();
      const std::string name = "card" + std::to_string(card.Card);
      columns.Group = THandle(H5Gcreate2(root, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
      if (!columns.Group.Valid()) {
        made = false;
        break;
      }
      const hid_t group = columns.Group.Get();
      std::vector<std::string> names, units(card.Channels.size(), "V");
      for (std::int32_t channel : card.Channels) names.push_back("ai" + std::to_string(channel));
      const auto& ranges = layout.OutputRanges[static_cast<std::size_t>(card.Card)];
      columns.Volts.AsTable();
      made = SetNumbers(group, "card", H5T_STD_I32LE, H5T_NATIVE_INT32, std::vector<std::int32_t>{card.Card}, true) &&
             SetNumbers(group, "channels", H5T_STD_I32LE, H5T_NATIVE_INT32, card.Channels) &&
             SetTexts(group, "channel_names", names) && SetTexts(group, "units", units) &&
             SetNumbers(group, "input_range_volts", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, std::vector<double>{-10.0, 10.0}) &&
             SetNumbers(group, "output_range_codes", H5T_STD_U8LE, H5T_NATIVE_UINT8,
                        std::vector<std::uint8_t>(ranges.begin(), ranges.end())) &&
             columns.Volts.Create(group, "ai", H5T_IEEE_F64LE, FChunkRows, "V") &&
             columns.Bits.Create(group, "di", H5T_STD_U8LE, FChunkRows, nullptr) &&
             columns.Pulses.Create(group, "pulses", H5T_STD_I32LE, FChunkRows, nullptr);
    }
    const auto closeDatasets = [this] {
      FCards.clear();
      FTime.Close();
      FScans.Close();
      FWall.Close();
    };
    if (Platform::TStatus started = StartWriting(made, FFile, FPath, closeDatasets); !started) return started;
    FLastFlush = Clock::now();
    return {};
  }

  Platform::TStatus Append(const TRecordRow& row) override {
    if (FBroken || FRoomless) return TError(TErrorKind::Io, "cannot write " + FPath);
    FTime.Add(row.TimeSeconds);
    FScans.Add(row.Scans);
    FWall.Add(row.WallMicroseconds);
    auto volts = row.Volts.begin();
    for (std::size_t card = 0; card < FCards.size(); ++card) {
      TCardColumns& columns = *FCards[card];
      columns.Volts.Add(volts, volts + static_cast<std::ptrdiff_t>(columns.Channels));
      volts += static_cast<std::ptrdiff_t>(columns.Channels);
      columns.Bits.Add(row.Bits[card]);
      columns.Pulses.Add(row.Pulses[card]);
    }
    ++FPendingRows;
    ++FCounts.Written;
    if (FPendingRows >= FChunkRows || Clock::now() - FLastFlush >= FlushPeriod) return Flush();
    return {};
  }

  long long Held() const override { return static_cast<long long>(FTime.Written()); }

  void Note(const TRecordCounts& counts) override {
    FCounts.Repeated = counts.Repeated;
    FCounts.Missed = counts.Missed;
    if (!FBroken && !FRoomless && Clock::now() - FLastFlush >= FlushPeriod) {
      // A failure here shows at the next row, which ends the recording.
      (void)Flush();
    }
  }

  Platform::TStatus Finish(const TRecordCounts& counts) override {
    FCounts.Repeated = counts.Repeated;
    FCounts.Missed = counts.Missed;
    // Out of room, the rows kept stay out, and the counts say what the file holds.
    Platform::TStatus flushed = FBroken     ? Platform::TStatus()
                                : FRoomless ? WriteCounts(counts.Ended)
                                            : Flush(counts.Ended);
    // Every identifier closed, whatever failed before: the file's close needs them all closed.
    bool closed = true;
    const auto close = [&closed](auto& handle) { closed = handle.Close() && closed; };
    close(FTime);
    close(FScans);
    close(FWall);
    for (auto& columns : FCards) {
      close(columns->Volts);
      close(columns->Bits);
      close(columns->Pulses);
      close(columns->Group);
    }
    return CloseFile(FFile, FRoom, FPath, std::move(flushed), closed);
  }

private:
  // The rows kept, then the counts, then everything to the file.
  Platform::TStatus Flush(const std::string& ended = "") {
    std::uint64_t bytes = 0;
    for (const auto& columns : FCards) bytes += columns->Volts.PendingBytes() + FPendingRows * 5;
    bytes += FPendingRows * 24;
    if (Platform::TStatus room = FRoom.Keep(FFile.Get(), FPath, bytes); !room) {
      // The rows kept are dropped: the file as of the last flush, closed whole, is worth more.
      FRoomless = true;
      return room;
    }
    errno = 0;
    bool written = FTime.Write() && FScans.Write() && FWall.Write();
    for (auto& columns : FCards)
      written = written && columns->Volts.Write() && columns->Bits.Write() && columns->Pulses.Write();
    FPendingRows = 0;
    if (!written) {
      FBroken = true;
      return WriteFailure(FPath, errno);
    }
    return WriteCounts(ended);
  }

  // The counts (and how the recording ended), then everything to the file.
  Platform::TStatus WriteCounts(const std::string& ended) {
    errno = 0;
    const hid_t root = FFile.Get();
    const bool written = RewriteCount(root, "rows_written", static_cast<long long>(FTime.Written())) &&
                         RewriteCount(root, "rows_repeated", FCounts.Repeated) &&
                         RewriteCount(root, "rows_missed", FCounts.Missed) &&
                         (ended.empty() || RewriteText(root, "ended", ended)) && H5Fflush(root, H5F_SCOPE_GLOBAL) >= 0;
    FLastFlush = Clock::now();
    if (!written) {
      FBroken = true;
      return WriteFailure(FPath, errno);
    }
    return {};
  }

  std::string FPath;
  THandle FFile;
  TRoom FRoom;
  bool FRoomless = false;
  hsize_t FChunkRows = 64;
  TColumn<double> FTime{H5T_NATIVE_DOUBLE, 1};
  TColumn<std::uint64_t> FScans{H5T_NATIVE_UINT64, 1};
  TColumn<std::int64_t> FWall{H5T_NATIVE_INT64, 1};
  std::vector<std::unique_ptr<TCardColumns>> FCards;
  hsize_t FPendingRows = 0;
  TRecordCounts FCounts;
  Clock::time_point FLastFlush;
  bool FBroken = false;  // a write failed: the file takes nothing more
};


// The broker's tables, row by row as they are stored (fixed strings, null-padded).
struct TSampleRow {
  std::uint64_t Timestamp;
  std::uint32_t Metric;
  double Value;
  std::uint8_t Historical;
};
struct TMetricRow {
  char Node[64];
  char Device[64];
  char Name[128];
  char Type[16];
};
struct TEventRow {
  std::uint64_t Timestamp;
  std::uint64_t Received;
  char Type[8];
  char Node[64];
  char Device[64];
  std::int64_t BdSeq;
};

THandle FixedText(std::size_t size) {
  THandle type(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(type.Get(), size);
  H5Tset_strpad(type.Get(), H5T_STR_NULLPAD);
  return type;
}

// False when `text` does not fit.
template <std::size_t Size>
bool CopyText(char (&field)[Size], const std::string& text) {
  std::memset(field, 0, Size);
  if (text.size() > Size) return false;
  std::memcpy(field, text.data(), text.size());
  return true;
}

class TBrokerHdf5 : public TBrokerFile {
public:
  explicit TBrokerHdf5(std::string path) : FPath(std::move(path)) {}

  Platform::TStatus Create(const TBrokerLayout& layout, bool replace) {
    Platform::TStatus created;
    FFile = CreateFile(FPath, replace, created);
    if (!created) return created;
    THandle node = FixedText(64), device = FixedText(64), name = FixedText(128), type = FixedText(16),
            event = FixedText(8);
    FSampleType = THandle(H5Tcreate(H5T_COMPOUND, sizeof(TSampleRow)), H5Tclose);
    H5Tinsert(FSampleType.Get(), "timestamp_ms", HOFFSET(TSampleRow, Timestamp), H5T_NATIVE_UINT64);
    H5Tinsert(FSampleType.Get(), "metric", HOFFSET(TSampleRow, Metric), H5T_NATIVE_UINT32);
    H5Tinsert(FSampleType.Get(), "value", HOFFSET(TSampleRow, Value), H5T_NATIVE_DOUBLE);
    H5Tinsert(FSampleType.Get(), "historical", HOFFSET(TSampleRow, Historical), H5T_NATIVE_UINT8);
    FMetricType = THandle(H5Tcreate(H5T_COMPOUND, sizeof(TMetricRow)), H5Tclose);
    H5Tinsert(FMetricType.Get(), "node", HOFFSET(TMetricRow, Node), node.Get());
    H5Tinsert(FMetricType.Get(), "device", HOFFSET(TMetricRow, Device), device.Get());
    H5Tinsert(FMetricType.Get(), "name", HOFFSET(TMetricRow, Name), name.Get());
    H5Tinsert(FMetricType.Get(), "datatype", HOFFSET(TMetricRow, Type), type.Get());
    FEventType = THandle(H5Tcreate(H5T_COMPOUND, sizeof(TEventRow)), H5Tclose);
    H5Tinsert(FEventType.Get(), "timestamp_ms", HOFFSET(TEventRow, Timestamp), H5T_NATIVE_UINT64);
    H5Tinsert(FEventType.Get(), "received_ms", HOFFSET(TEventRow, Received), H5T_NATIVE_UINT64);
    H5Tinsert(FEventType.Get(), "type", HOFFSET(TEventRow, Type), event.Get());
    H5Tinsert(FEventType.Get(), "node", HOFFSET(TEventRow, Node), node.Get());
    H5Tinsert(FEventType.Get(), "device", HOFFSET(TEventRow, Device), device.Get());
    H5Tinsert(FEventType.Get(), "bdseq", HOFFSET(TEventRow, BdSeq), H5T_NATIVE_INT64);
    // Stored packed: no padding bytes in the file.
    THandle samplesStored(H5Tcopy(FSampleType.Get()), H5Tclose), metricsStored(H5Tcopy(FMetricType.Get()), H5Tclose),
        eventsStored(H5Tcopy(FEventType.Get()), H5Tclose);
    H5Tpack(samplesStored.Get());
    H5Tpack(metricsStored.Get());
    H5Tpack(eventsStored.Get());
    FSamples = std::make_unique<TColumn<TSampleRow>>(FSampleType.Get(), 1);
    FMetrics = std::make_unique<TColumn<TMetricRow>>(FMetricType.Get(), 1);
    FEvents = std::make_unique<TColumn<TEventRow>>(FEventType.Get(), 1);
    const hid_t root = FFile.Get();
    const std::vector<std::int64_t> zero{0};
    const bool made =
        SetHeader(root, "dravik broker recording 1", layout.StartUtc) && SetText(root, "broker", layout.Broker) &&
        SetText(root, "group", layout.Group) && SetText(root, "node", layout.Node) &&
        SetNumbers(root, "samples_written", H5T_STD_I64LE, H5T_NATIVE_INT64, zero, true) &&
        SetText(root, "ended", "") && FSamples->Create(root, "samples", samplesStored.Get(), 4096, nullptr) &&
        FMetrics->Create(root, "metrics", metricsStored.Get(), 256, nullptr) &&
        FEvents->Create(root, "events", eventsStored.Get(), 64, nullptr);
    const auto closeDatasets = [this] {
      FSamples.reset();
      FMetrics.reset();
      FEvents.reset();
    };
    if (Platform::TStatus started = StartWriting(made, FFile, FPath, closeDatasets); !started) return started;
    FLastFlush = Clock::now();
    return {};
  }

  Platform::TResult<std::uint32_t> Metric(const std::string& node, const std::string& device, const std::string& name,
                                          const std::string& type) override {
    const std::string key = node + '\0' + device + '\0' + name + '\0' + type;
    if (auto found = FIndex.find(key); found != FIndex.end()) return found->second;
    TMetricRow row{};
    if (!CopyText(row.Node, node) || !CopyText(row.Device, device) || !CopyText(row.Name, name) ||
        !CopyText(row.Type, type))
      return TError(TErrorKind::Limit, "the metric '" + name + "' of " + node + (device.empty() ? "" : "/" + device) +
                                           ": a name longer than the file's table holds (64 bytes for a node or "
                                           "device, 128 for a metric)");
    const auto index = static_cast<std::uint32_t>(FIndex.size());
    FIndex.emplace(key, index);
    FMetrics->Add(row);
    ++FPending;
    return index;
  }

  Platform::TStatus Sample(std::uint64_t timestamp, std::uint32_t metric, double value, bool historical) override {
    FKept.push_back({timestamp, metric, value, static_cast<std::uint8_t>(historical ? 1 : 0)});
    ++FPending;
    return FKept.size() >= 4096 ? Flush("") : Platform::TStatus();
  }

  Platform::TStatus Event(const TBrokerEvent& event) override {
    TEventRow row{};
    row.Timestamp = event.Timestamp;
    row.Received = event.Received;
    row.BdSeq = event.BdSeq;
    CopyText(row.Type, event.Type);
    // A name too long for the table is cut there: an event is worth keeping whole or not.
    CopyText(row.Node, event.Node.substr(0, sizeof row.Node));
    CopyText(row.Device, event.Device.substr(0, sizeof row.Device));
    FEvents->Add(row);
    ++FPending;
    return {};
  }

  Platform::TStatus Tick() override {
    if (FBroken) return TError(TErrorKind::Io, "cannot write " + FPath);
    return Clock::now() - FLastFlush >= FlushPeriod ? Flush("") : Platform::TStatus();
  }

  long long SamplesHeld() const override { return static_cast<long long>(FSamples->Written()); }

  Platform::TStatus Finish(const std::string& ended) override {
    Platform::TStatus flushed = FBroken ? Platform::TStatus() : Flush(ended);
    if (FBroken && !FRoomless) flushed = TError(TErrorKind::Io, "cannot write " + FPath);
    if (FRoomless) {
      // Out of room: what is kept stays out, and the file says how it ended.
      errno = 0;
      const bool written = RewriteText(FFile.Get(), "ended", ended) && H5Fflush(FFile.Get(), H5F_SCOPE_GLOBAL) >= 0;
      if (!written) flushed = WriteFailure(FPath, errno);
    }
    bool closed = FSamples->Close();
    closed = FMetrics->Close() && closed;
    closed = FEvents->Close() && closed;
    return CloseFile(FFile, FRoom, FPath, std::move(flushed), closed);
  }

private:
  // The metrics first (a sample names its row), then the samples in time order, then the events.
  Platform::TStatus Flush(const std::string& ended) {
    FLastFlush = Clock::now();
    if (FPending == 0 && ended.empty()) return {};
    if (Platform::TStatus room = FRoom.Keep(FFile.Get(), FPath, FKept.size() * sizeof(TSampleRow) + 64 * 1024);
        !room) {
      FBroken = FRoomless = true;
      return room;
    }
    std::stable_sort(FKept.begin(), FKept.end(),
                     [](const TSampleRow& left, const TSampleRow& right) { return left.Timestamp < right.Timestamp; });
    FSamples->Add(FKept.begin(), FKept.end());
    FKept.clear();
    FPending = 0;
    errno = 0;
    const bool written = FMetrics->Write() && FSamples->Write() && FEvents->Write() &&
                         RewriteCount(FFile.Get(), "samples_written", static_cast<long long>(FSamples->Written())) &&
                         (ended.empty() || RewriteText(FFile.Get(), "ended", ended)) &&
                         H5Fflush(FFile.Get(), H5F_SCOPE_GLOBAL) >= 0;
    if (!written) {
      FBroken = true;
      return WriteFailure(FPath, errno);
    }
    return {};
  }

  std::string FPath;
  THandle FFile;
  THandle FSampleType, FMetricType, FEventType;
  std::unique_ptr<TColumn<TSampleRow>> FSamples;
  std::unique_ptr<TColumn<TMetricRow>> FMetrics;
  std::unique_ptr<TColumn<TEventRow>> FEvents;
  std::map<std::string, std::uint32_t> FIndex;
  std::vector<TSampleRow> FKept;  // samples since the last flush, sorted by time when written
  std::size_t FPending = 0;
  Clock::time_point FLastFlush;
  TRoom FRoom;
  bool FBroken = false, FRoomless = false;
};

}  // namespace

Platform::TResult<std::unique_ptr<TRecordFile>> OpenHdf5Recording(const std::string& path, const TRecordLayout& layout,
                                                                  bool replace) {
  auto recording = std::make_unique<THdf5Recording>(path);
  if (Platform::TStatus created = recording->Create(layout, replace); !created) return created.Error();
  return std::unique_ptr<TRecordFile>(std::move(recording));
}

Platform::TResult<std::unique_ptr<TBrokerFile>> OpenBrokerHdf5(const std::string& path, const TBrokerLayout& layout,
                                                               bool replace) {
  auto recording = std::make_unique<TBrokerHdf5>(path);
  if (Platform::TStatus created = recording->Create(layout, replace); !created) return created.Error();
  return std::unique_ptr<TBrokerFile>(std::move(recording));
}

}  // namespace Tool
