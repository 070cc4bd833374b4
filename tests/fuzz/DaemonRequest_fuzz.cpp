// DaemonRequest_fuzz.cpp - libFuzzer target.
// Any bytes as requests to the daemon's decoder and dispatcher.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "BlockAccess.h"
#include "DriverService.h"

namespace {

namespace Wire = Platform::Wire;

// Pages standing for the daemon's memory files; each move goes to the next.
class TPageHost : public Sim::TBlockHost {
public:
  TRTDBlock* Block() override { return reinterpret_cast<TRTDBlock*>(FPages[FCurrent]); }
  std::uint32_t Generation() const override { return FGeneration; }
  std::uint32_t Size() const override { return 4096; }
  Platform::TStatus Move(const std::function<void(TRTDBlock* to)>& copy) override {
    const int next = 1 - FCurrent;
    copy(reinterpret_cast<TRTDBlock*>(FPages[next]));
    FCurrent = next;
    if (++FGeneration == 0) FGeneration = 1;
    return {};
  }

private:
  alignas(4096) unsigned char FPages[2][4096] = {};
  int FCurrent = 0;
  std::uint32_t FGeneration = 1;
};

void Require(bool condition) {
  if (!condition) std::abort();
}

// What every reply must be, whatever came in.
void CheckReply(const Sim::TServiced& done, const TPageHost& host, std::uint32_t held) {
  const auto reply = Wire::DecodeReply(done.Reply.data(), done.Reply.size());
  Require(reply.has_value());
  Require(reply->Kind == Wire::TKind::Reply);
  Require(reply->Result == done.Result);
  if (done.Result != Wire::TResult::Ok) {
    Require(reply->Status == 0 && reply->Generation == 0 && reply->Flags == 0 && !done.AttachBlock);
  } else {
    Require(reply->Generation == host.Generation());
    Require(done.AttachBlock == (held != host.Generation()));
    Require(reply->Flags == (done.AttachBlock ? Wire::FlagBlockAttached : 0u));
    Require(done.Request.Code >= 1 && done.Request.Code <= 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One daemon for the whole run, as in life: state carries over from input to input.
  static TPageHost host;
  static Sim::TSimConfig config = [] {
    Sim::TSimConfig c;
    c.MoveBlock = true;
    c.Cards[0].Inputs[0].Kind = Sim::TWaveKind::Loopback;
    c.Cards[1].DigIn.Kind = Sim::TDigInKind::Loopback;
    return c;
  }();
  static Sim::TDriverService service(host, config, 0);
  static std::uint64_t now = 0;

  // The whole input as one message, then each 32-byte piece of it as another.
  Sim::TServiced done = service.Handle(data, size, now += 1'000'000);
  Wire::TRequest request;
  CheckReply(done, host, Wire::DecodeRequest(data, size, request) == Wire::TResult::Ok ? request.HeldGeneration : 0);
  for (std::size_t at = 0; at + Wire::MessageSize <= size; at += Wire::MessageSize) {
    done = service.Handle(data + at, Wire::MessageSize, now += 1'000'000);
    const bool ok = Wire::DecodeRequest(data + at, Wire::MessageSize, request) == Wire::TResult::Ok;
    CheckReply(done, host, ok ? request.HeldGeneration : 0);
  }
  // The driver's own fields stay the driver's.
  TRTDBlock* b = host.Block();
  Require(Rtd::Signature(b).Load() == DRAVIK_SIGNATURE);
  const std::int32_t state = Rtd::State(b).Load();
  Require(state == 0 || state == 1 || state == 3);
  Require(Rtd::RunFlag(b).Load() == (state == 3 ? 1 : 0));
  return 0;
}
