/* DravikDllClient.c - a C program linked against Dravik.dll's import library.
 * As an application would be. */
#define DRAVIK_DLL
#include "Dravik.h"

#include <stdio.h>

/* Checks that the header compiles as C, that the import library resolves every function and
 * imports the variables from the DLL (they are DATA exports, reached through dllimport), and
 * that the load without the driver leaves them as documented. Exits non-zero naming what failed. */
static int Failures = 0;

static void Check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "DravikDllClient: %s\n", what);
    ++Failures;
  }
}

int main(void) {
  Check(RTD == NULL && hDravikVxd == 0, "the variables are not zero before Initialize");
  Initialize();
  Check(RTD == NULL, "RTD is not null without the driver");
  Check(hDravikVxd == DRAVIK_INVALID_HANDLE, "hDravikVxd is not the invalid-handle value without the driver");
  Check(DravikEnable(true) == 0 && DravikActivate() == 0 && DravikUpdate() == 0,
        "a request without the driver does not read as status 0");
  SetCallBack(1);
  DACRanges[3][15] = 2;
  DefOutput[3] = 0x1234;
  Check(DACRanges[3][15] == 2 && DefOutput[3] == 0x1234, "the DLL's variables cannot be written");
  Finalize();
  if (Failures == 0) printf("DravikDllClient: Dravik.dll reached through its import library\n");
  return Failures == 0 ? 0 : 1;
}
