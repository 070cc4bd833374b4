/* consumer.c - a C application of the installed driver interface.
 * Run against dravikd started with input 3 of card 0 at 2.5 V. */
#include <stdio.h>
#include <string.h>

#include "Dravik.h"
#include "DravikVersion.h"

/* Exits non-zero naming each check that failed. */
static int Failures = 0;

static void Check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "consumer: %s\n", what);
    ++Failures;
  }
}

static int Near(double value, double expected) {
  const double difference = value - expected;
  return difference < 0.001 && difference > -0.001;
}

int main(void) {
  Check(strcmp(DRAVIK_VERSION_STRING, EXPECTED_VERSION) == 0, "DravikVersion.h does not give the package's version");
  Initialize();
  Check(RTD != NULL, "no shared block from dravikd");
  if (RTD != NULL) {
    const volatile TRTDBlock* block = RTD;
    Check(block->Header.Signature == DRAVIK_SIGNATURE, "the block's signature is not 9999");
    Check(DravikEnable(true) != 0, "the enable request failed");
    Check(DravikActivate() != 0, "the activate request failed");
    block = RTD; /* every reply replaces RTD */
    Check(block != NULL && block->Header.State == 3, "the cards do not run after enable and activate");
    Check(Near(ADVoltage(0, 3), 2.5), "analog input 3 of card 0 does not read 2.5 V");
    SetDAVoltage(0, 5, -1.25);
    Check(Near(DAVoltage(0, 5), -1.25), "analog output 5 of card 0 does not read back -1.25 V");
  }
  Finalize();
  if (Failures == 0) printf("consumer: the driver interface %s works\n", DRAVIK_VERSION_STRING);
  return Failures == 0 ? 0 : 1;
}
