// DeviceTable.h - what the backends' device operations share.
// The table of open handles, the record of recent opens, and the answer to a control request.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/channel/DeviceIo.h"
#include "platform/base/Result.h"
#include "platform/channel/SimulatedDriver.h"

// Each backend keeps its handles of a daemon or of the in-process driver in a TDeviceTable and
// answers their control requests with AnswerControl; a handle that is not in its table is the
// backend's own business (the system's on Windows, none on POSIX).
namespace Platform::DeviceTable {

inline constexpr std::size_t KeptOpenRecords = 16;

// True when the user asked for the simulated driver (DRAVIK_SIMULATE=1).
inline bool SimulationRequested() {
  const char* value = std::getenv("DRAVIK_SIMULATE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// `TDevice` is copyable and holds `Daemon` (a pointer to a connection, empty when none) and
// `Simulated` (the in-process driver's operations, null when none); `TRecord` is the backend's
// record of one open.
template <class TDevice, class TRecord>
struct TTable {
  std::mutex Lock;
  std::map<THandle, TDevice> Open;
  std::deque<TRecord> Recent;

  // A copy of the device behind `handle`, or nothing when the handle is not in the table.
  std::optional<TDevice> Find(THandle handle) {
    std::lock_guard guard(Lock);
    const auto found = Open.find(handle);
    if (found == Open.end()) return std::nullopt;
    return found->second;
  }

  // Takes the device behind `handle` out of the table; nothing when it is not there.
  std::optional<TDevice> Take(THandle handle) {
    std::lock_guard guard(Lock);
    const auto found = Open.find(handle);
    if (found == Open.end()) return std::nullopt;
    std::optional<TDevice> device(std::move(found->second));
    Open.erase(found);
    return device;
  }

  // Keeps `record` among the last KeptOpenRecords opens.
  void Remember(TRecord record) noexcept {
    try {
      std::lock_guard guard(Lock);
      if (Recent.size() == KeptOpenRecords) Recent.pop_front();
      Recent.push_back(std::move(record));
    } catch (const std::exception&) {
      // Without memory for the record the open stands all the same.
    }
  }

  std::vector<TRecord> RecentOpens() {
    std::lock_guard guard(Lock);
    return std::vector<TRecord>(Recent.begin(), Recent.end());
  }
};

// The presence of the driver behind `handle` in `table`: a daemon's connection is looked at
// once, outside the table's lock. Without memory for the look nothing is known, so nothing
// changes: present.
template <class TTable>
TDriverPresence PresenceIn(TTable& table, THandle handle) noexcept {
  try {
    const auto device = table.Find(handle);
    if (!device || !device->Daemon) return TDriverPresence::NotADaemon;
    return device->Daemon->Closed() ? TDriverPresence::Gone : TDriverPresence::Present;
  } catch (const std::exception&) {
    return TDriverPresence::Present;
  }
}

// `record` as an open that went `route` and failed with `error`.
template <class TRecord, class TRoute>
TRecord Failed(TRecord record, TRoute route, std::string path, TError error) {
  record.Route = route;
  record.Path = std::move(path);
  record.Error = std::move(error);
  return record;
}

inline void PutWord(void* buffer, std::size_t offset, std::uint32_t value) {
  unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  std::memcpy(static_cast<unsigned char*>(buffer) + offset, bytes, 4);
}

inline std::uint32_t GetWord(const void* buffer, std::size_t offset) {
  unsigned char bytes[4];
  std::memcpy(bytes, static_cast<const unsigned char*>(buffer) + offset, 4);
  return bytes[0] | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
}

// The control request `code` on a device of the table, with the arguments of DeviceIoControl:
// words 0 and 1 of `in` (the second 0 when only one is given) go to the daemon or the
// in-process driver, and its reply's status and address are words 0 and 1 of `out`. False, with
// 0 bytes returned and `out` untouched, when the buffers cannot carry that or the daemon does
// not answer.
template <class TDevice>
bool AnswerControl(const TDevice& device, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                   std::uint32_t outSize, std::uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  if (in == nullptr || out == nullptr || inSize < 4 || outSize < 8) return false;
  const std::uint32_t in0 = GetWord(in, 0);
  const std::uint32_t in1 = inSize >= 8 ? GetWord(in, 4) : 0;
  TDriverReply reply;
  if (device.Daemon) {
    try {
      auto answered = device.Daemon->Control(code, in0, in1);  // outside the table's lock
      if (!answered) return false;  // the output buffer stays as the caller cleared it
      reply = *answered;
    } catch (const std::exception&) {
      return false;
    }
  } else {
    reply = device.Simulated->Control(code, in0);
  }
  PutWord(out, 0, reply.Status);
  PutWord(out, 4, reply.Address);
  if (returned != nullptr) *returned = 8;
  return true;
}

}  // namespace Platform::DeviceTable
