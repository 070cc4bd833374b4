// DriverService.cpp - decoding a request, carrying it out on the simulation.
// And encoding the reply.
#include "DriverService.h"

namespace Sim {

namespace Wire = Platform::Wire;

// The stand-in checks a block's size against the wire's idea of a block, which must be the library's.
static_assert(Wire::MinBlockSize == sizeof(TRTDBlock), "a block on the wire is the library's TRTDBlock");

TDriverService::TDriverService(TBlockHost& host, const TSimConfig& config, std::uint64_t nowNs)
    : FHost(host), FSimulation(host.Block(), config) {
  FSimulation.Reset(nowNs);
}

TServiced TDriverService::Handle(const unsigned char* bytes, std::size_t size, std::uint64_t nowNs) {
  TServiced done;
  done.Result = Wire::DecodeRequest(bytes, size, done.Request);
  if (done.Result == Wire::TResult::Ok && (done.Request.Code < DriverAttach || done.Request.Code > DriverUpdate))
    done.Result = Wire::TResult::UnknownCode;

  Wire::TReply reply;
  reply.Kind = Wire::TKind::Reply;
  reply.Sequence = done.Request.Sequence;
  reply.Result = done.Result;
  if (done.Result != Wire::TResult::Ok) {
    done.Reply = Wire::EncodeReply(reply);  // status 0, no block: reads as a failed request
    return done;
  }

  done.Status = FSimulation.Control(done.Request.Code, done.Request.In0, nowNs);
  // Moving on each command request shows whether clients follow the address in every reply.
  if (FSimulation.Config().MoveBlock && done.Request.Code != DriverAttach)
    done.Moved = FHost.Move([this](TRTDBlock* to) { FSimulation.MoveTo(to); }).HasValue();

  reply.Status = done.Status;
  reply.Generation = FHost.Generation();
  reply.BlockSize = FHost.Size();
  done.AttachBlock = done.Request.HeldGeneration != reply.Generation;
  reply.Flags = done.AttachBlock ? Wire::FlagBlockAttached : 0;
  done.Reply = Wire::EncodeReply(reply);
  return done;
}

const char* ControlName(std::uint32_t code) {
  switch (code) {
    case DriverAttach: return "DriverAttach";
    case DriverActivate: return "DriverActivate";
    case DriverEnable: return "DriverEnable";
    case DriverUpdate: return "DriverUpdate";
    default: return "unknown";
  }
}

}  // namespace Sim
