/* SimulatedDllClient.c - a C application of Dravik.dll on the simulated driver.
 * The simulated driver is the one that the DLL carries. */
#define DRAVIK_DLL
#include "Dravik.h"

#include <math.h>
#include <stdio.h>
#include <windows.h>

/* Run with DRAVIK_SIMULATE=1 and DRAVIK_SCENARIO naming Loopback.scenario, where no driver and
 * no daemon answer: Initialize reaches the in-process driver, which reads the scenario; the
 * requests are answered; an analog output comes back on its input through the block. Exits
 * non-zero naming what failed. */
static int Failures = 0;

static void Check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "SimulatedDllClient: %s\n", what);
    ++Failures;
  }
}

/* Whether ADVoltage(card, channel) comes within 5 mV of `volts` in 5 s. */
static int Reaches(int card, int channel, double volts) {
  int waited;
  for (waited = 0; waited < 5000; waited += 10) {
    if (fabs(ADVoltage(card, channel) - volts) < 0.005) return 1;
    Sleep(10);
  }
  fprintf(stderr, "SimulatedDllClient: ADVoltage(%d, %d) is %.4f V, not %.4f V\n", card, channel,
          ADVoltage(card, channel), volts);
  return 0;
}

int main(void) {
  Initialize();
  Check(RTD != NULL, "RTD is null: the simulated driver did not attach");
  Check(hDravikVxd != DRAVIK_INVALID_HANDLE, "hDravikVxd is the invalid handle");
  if (RTD == NULL || hDravikVxd == DRAVIK_INVALID_HANDLE) return 1;
  Check(DravikEnable(true) != 0, "DravikEnable(true) was not carried out");
  Check(DravikActivate() != 0, "DravikActivate was not carried out");
  Check(Reaches(0, 4, 2.5), "the scenario's constant 2.5 V on card 0, input 4, is not read");
  DACRanges[0][15] = 0; /* -10 to +10 V, as the scenario's loopback reads it */
  SetDAVoltage(0, 15, -3.25);
  Check(fabs(DAVoltage(0, 15) + 3.25) < 0.001, "DAVoltage does not give back the voltage set");
  Check(Reaches(0, 15, -3.25), "the analog output does not loop back to its input");
  SetDAVoltage(0, 15, 7.5);
  Check(Reaches(0, 15, 7.5), "a second output voltage does not loop back");
  Check(DravikEnable(false) != 0, "DravikEnable(false) was not carried out");
  Finalize();
  if (Failures == 0) printf("SimulatedDllClient: the simulated driver answered through Dravik.dll\n");
  return Failures == 0 ? 0 : 1;
}
