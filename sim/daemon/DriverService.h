// DriverService.h - the daemon's request decoder and dispatcher.
// One request's bytes in, one reply out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "Simulation.h"
#include "platform/channel/DriverWire.h"
#include "platform/base/Result.h"

// Everything the daemon does with a request that does not need a socket lives here, so that
// tests and the fuzzer can feed it any bytes. The block's memory is the host's; the service
// only asks it for the block, its generation, and a move into fresh memory.
namespace Sim {

class TBlockHost {
public:
  virtual ~TBlockHost() = default;
  virtual TRTDBlock* Block() = 0;
  virtual std::uint32_t Generation() const = 0;  // never 0
  virtual std::uint32_t Size() const = 0;
  // Puts the block into fresh memory and makes it current with a new generation: `copy` fills
  // the new block from the old one, which stays mapped until it returns. An error when no fresh
  // memory could be had; the block then stays where it is.
  virtual Platform::TStatus Move(const std::function<void(TRTDBlock* to)>& copy) = 0;
};

// What became of one request.
struct TServiced {
  Platform::Wire::TMessage Reply{};
  bool AttachBlock = false;          // send the block's memory file with the reply
  Platform::Wire::TResult Result{};  // Ok, or why the request was refused
  Platform::Wire::TRequest Request;  // as decoded (fields beyond Sequence only when Ok)
  std::uint32_t Status = 0;
  bool Moved = false;
};

class TDriverService {
public:
  TDriverService(TBlockHost& host, const TSimConfig& config, std::uint64_t nowNs);

  TServiced Handle(const unsigned char* bytes, std::size_t size, std::uint64_t nowNs);

  // Brings the block up to `nowNs` between requests.
  void Tick(std::uint64_t nowNs) { FSimulation.Advance(nowNs); }

  const TSimulation& Simulation() const { return FSimulation; }

private:
  TBlockHost& FHost;
  TSimulation FSimulation;
};

// A name for a control code, for messages.
const char* ControlName(std::uint32_t code);

}  // namespace Sim
