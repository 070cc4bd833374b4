// consumer.cpp - a C++ application of the installed driver interface.
// The block through BlockAccess.h, which needs C++20.
#include <chrono>
#include <cstdio>
#include <thread>

#include "BlockAccess.h"
#include "Dravik.h"

namespace {

// Attaches to the driver, switches it on and checks the shared block through the Rtd accessors.
// Failed checks are counted here instead of ending the program, so one run reports them all and
// the exit code still tells.
int Failures = 0;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "consumer: %s\n", what);
    ++Failures;
  }
}

// True once the card's ScanCount moves, within two seconds.
bool ScansCount(int card) {
  // Only inequality with this first count matters, so a counter that wraps round to a smaller
  // number still shows movement.
  const std::uint32_t first = Rtd::ScanCount(RTD, card).Load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Rtd::ScanCount(RTD, card).Load() != first) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

int main() {
  Initialize();
  Check(RTD != nullptr, "no shared block from dravikd");
  if (RTD != nullptr) {
    Check(Rtd::Signature(RTD).Load() == DRAVIK_SIGNATURE, "the block's signature is not 9999");
    Check(Rtd::Port(RTD, 1).Load() == 0x310, "card 1 is not at port 0x310");
    Check(DravikEnable(true) != 0 && DravikActivate() != 0, "the enable or activate request failed");
    Check(RTD != nullptr && ScansCount(0), "card 0 counts no scans while running");
    // Tested again because each request may have replaced RTD.
    if (RTD != nullptr) {
      Rtd::ChangeDigOutBit(RTD, 1, 3, true);
      // Bit 3 has the mask 1 << 3 = 0x8; the card's other outputs may have any state.
      Check((Rtd::DigOutBits(RTD, 1).Load() & 0x8u) != 0, "digital output 3 of card 1 does not stay set");
    }
  }
  Finalize();
  if (Failures == 0) std::printf("consumer: the block reads through BlockAccess.h\n");
  return Failures == 0 ? 0 : 1;
}
