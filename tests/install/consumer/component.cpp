// component.cpp - a C++ application of the installed component.
// A TKM2208 on card 1, its lamps from this program's own resources.
#include <cstdio>

#include "KM2208.h"
#include "vcl/ModuleInstance.h"

namespace {

int Failures = 0;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "component: %s\n", what);
    ++Failures;
  }
}

}  // namespace

int main() {
  using namespace Platform::Win32;
  Initialize();
  // The lamps are resources of the module that holds the component: this program.
  for (const char* name : {"YELLOWBM", "REDBM"}) {
    HBITMAP bitmap = LoadBitmapA(Vcl::HInstance(), name);
    Check(bitmap != nullptr, "a lamp bitmap is not among the program's resources");
    if (bitmap != nullptr) DeleteObject(bitmap);
  }
  {
    KM2208::TKM2208 lamp(nullptr);
    lamp.SelectCard(1);
    lamp.SetActive(true);
    Check(lamp.GetActive(), "the component does not switch on against dravikd");
    Check(lamp.GetBasePort() == 0x310, "card 1 is not at port 0x310");
    lamp.GetAnalogOut()->SetOutput(4, 12.5);
    Check(lamp.GetAnalogOut()->GetOutPut(4) == 10.0, "analog output 4 is not limited to 10 V");
    Check(RTD != nullptr && DAVoltage(1, 4) == 10.0, "analog output 4 of card 1 does not read 10 V");
    lamp.SetActive(false);
  }
  Finalize();
  if (Failures == 0) std::printf("component: TKM2208 works from the installed package\n");
  return Failures == 0 ? 0 : 1;
}
