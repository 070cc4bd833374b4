// DravikTool.cpp - the dravik tool: loads the driver interface and prints the shared block.
#include <cstdio>
#include <cstring>

#include "BlockAccess.h"
#include "Dravik.h"

namespace {

void PrintUsage(std::FILE* out) {
  std::fputs(
      "usage: dravik [--help]\n"
      "Loads the DRAVIK driver interface, prints the shared block's header and the four card\n"
      "records, and unloads it again. Set DRAVIK_SIMULATE=1 to use the simulated driver.\n",
      out);
}

void PrintBlock(TRTDBlock* block) {
  std::printf("Header: Fscan %u  Mainsf %u  State %d  RunFlag %u  CallBack 0x%08X  Signature %u  NCards %u\n",
              Rtd::Fscan(block).Load(), Rtd::Mainsf(block).Load(), Rtd::State(block).Load(),
              Rtd::RunFlag(block).Load(), Rtd::CallBack(block).Load(), Rtd::Signature(block).Load(),
              Rtd::NCards(block).Load());
  for (int card = 0; card < Rtd::CardCount; ++card) {
    std::printf("Card %d: Port 0x%03X  ScanCount %u  PulseCount %u  DigInBits 0x%08X  DigOutBits 0x%08X  ActivateFlag %u\n",
                card, Rtd::Port(block, card).Load(), Rtd::ScanCount(block, card).Load(),
                Rtd::PulseCount(block, card).Load(), Rtd::DigInBits(block, card).Load(),
                Rtd::DigOutBits(block, card).Load(), Rtd::ActivateFlag(block, card).Load());
    std::printf("  ADCounts:");
    for (int channel = 0; channel < Rtd::ChannelCount; ++channel) std::printf(" %d", Rtd::ADCounts(block, card, channel).Load());
    std::printf("\n  AD volts:");
    for (int channel = 0; channel < Rtd::ChannelCount; ++channel) std::printf(" %.4f", ADVoltage(card, channel));
    std::printf("\n  DACounts:");
    for (int channel = 0; channel < Rtd::ChannelCount; ++channel) std::printf(" %u", Rtd::DACounts(block, card, channel).Load());
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage(stdout);
      return 0;
    }
    std::fprintf(stderr, "dravik: unknown argument '%s'\n", argv[i]);
    PrintUsage(stderr);
    return 2;
  }
  Initialize();
  int status = 0;
  if (RTD != nullptr) {
    PrintBlock(RTD);
  } else {
    std::fprintf(stderr, "dravik: no shared block (no driver, or the driver gave none)\n");
    status = 1;
  }
  Finalize();
  return status;
}
