/* RestartedDaemonClient.c - a C application of Dravik.dll that outlives dravikd.exe.
 * It goes on with the daemon started after it. */
#define DRAVIK_DLL
#include "Dravik.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

/* RestartedDaemonClient OLD_VOLTS NEW_VOLTS CALLBACK, while a script stops dravikd.exe and starts
 * another for the same name space; each serves card 0's input 1 as a constant, the first
 * OLD_VOLTS, the second NEW_VOLTS. It says on standard output what it saw, one line each:
 *   "attached": the first daemon's block, OLD_VOLTS on input 0.1;
 *   "gone": an update request failed, and the library let go of the block (RTD is null);
 *   "new block": an update reached the second daemon: RTD is another block, valid, with
 *   NEW_VOLTS on input 0.1, and the first block is no longer mapped; then it writes CALLBACK
 *   there, for the script to read back through the second daemon. Nothing but the C interface is used. */
static int Failures = 0;

static void Check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "RestartedDaemonClient: %s\n", what);
    ++Failures;
  }
}

static void Say(const char* line) {
  printf("%s\n", line);
  fflush(stdout);
}

static int Near(double value, double volts) { return fabs(value - volts) < 0.005; }

int main(int argc, char** argv) {
  double oldVolts, newVolts;
  unsigned long callBack;
  TRTDBlock* first;
  int waited;
  if (argc != 4) {
    fprintf(stderr, "usage: RestartedDaemonClient OLD_VOLTS NEW_VOLTS CALLBACK\n");
    return 2;
  }
  oldVolts = atof(argv[1]);
  newVolts = atof(argv[2]);
  callBack = strtoul(argv[3], NULL, 0);
  Initialize();
  first = RTD;
  Check(first != NULL && first->Header.Signature == 9999, "no valid block from the first daemon");
  if (first == NULL) return 1;
  Check(Near(ADVoltage(0, 1), oldVolts), "input 0.1 of the first daemon is not OLD_VOLTS");
  Say("attached");

  /* Until an update fails: the daemon has gone. */
  for (waited = 0; waited < 60000 && RTD != NULL; waited += 50) {
    Sleep(50);
    DravikUpdate();
  }
  Check(RTD == NULL, "the updates went on answering after the daemon was stopped");
  if (RTD != NULL) return 1;
  Say("gone");

  /* Until an update reaches the daemon started after it. */
  for (waited = 0; waited < 60000 && RTD == NULL; waited += 50) {
    Sleep(50);
    DravikUpdate();
  }
  Check(RTD != NULL, "no update reached the second daemon");
  if (RTD == NULL) return 1;
  Check(RTD != first, "the second daemon's block is at the first one's address");
  {
    /* The library let go of the first daemon's block: nothing reads or writes it any more. */
    MEMORY_BASIC_INFORMATION region;
    Check(VirtualQuery(first, &region, sizeof region) == sizeof region &&
              (region.State == MEM_FREE || region.Type != MEM_MAPPED),
          "the first daemon's block is still mapped after the second one's came");
  }
  Check(RTD->Header.Signature == 9999, "the second daemon's block is not valid");
  Check(Near(ADVoltage(0, 1), newVolts), "input 0.1 is not the second daemon's NEW_VOLTS");
  SetCallBack((uint32_t)callBack);
  DravikUpdate();
  Check(RTD != NULL && RTD->Header.CallBack == callBack, "CallBack is not in the block after the next request");
  Say("new block");
  Finalize();
  return Failures == 0 ? 0 : 1;
}
