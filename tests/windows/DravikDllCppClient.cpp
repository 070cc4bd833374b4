// DravikDllCppClient.cpp - a C++ program built from the Windows install's folder alone.
// Dravik.dll, the block through BlockAccess.h, KM2208.h.
#define DRAVIK_DLL
#include <cstdio>
#include <type_traits>

#include "BlockAccess.h"
#include "Dravik.h"
#include "DravikVersion.h"
#include "KM2208.h"

// The component's header compiles from the folder with what it includes (the class library's
// headers beneath it); its classes are what a component user derives from and places.
static_assert(std::is_base_of_v<Vcl::TCustomControl, KM2208::TKM2208>);
static_assert(std::is_base_of_v<Vcl::TPersistent, KM2208::TAnalogOut>);

namespace {

int Failures = 0;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "DravikDllCppClient: %s\n", what);
    ++Failures;
  }
}

}  // namespace

// Run with DRAVIK_SIMULATE=1: the DLL's in-process simulated driver gives the block, which is
// read field by field through the accessors, as a C++ application of the DLL reads it.
int main() {
  Initialize();
  Check(RTD != nullptr, "no block: the simulated driver did not answer (DRAVIK_SIMULATE=1?)");
  if (RTD != nullptr) {
    DravikEnable(true);
    Check(Rtd::Signature(RTD).Load() == 9999, "the block's signature is not 9999");
    Check(Rtd::NCards(RTD).Load() == 4, "the block does not hold 4 cards");
    Check(Rtd::Port(RTD, 3).Load() == 0x330, "card 3 is not at port 0x330");
  }
  Finalize();
  if (Failures == 0) std::printf("DravikDllCppClient %s: the block read through BlockAccess.h\n", DRAVIK_VERSION_STRING);
  return Failures == 0 ? 0 : 1;
}
