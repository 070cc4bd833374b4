/* SharedBlockClient.c - one of two C applications of Dravik.dll that share dravikd.exe's block. */
#define DRAVIK_DLL
#include "Dravik.h"

#include <windows.h>
#include <aclapi.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

/* SharedBlockClient writer|reader, both at once, with dravikd.exe serving card 2's input 5 as
 * a loopback of its output 5 and no simulated driver asked for:
 *   writer: sets CallBack and output 2.5 to 4 V, then waits for the reader's answer on 3.0;
 *   reader: sees CallBack and 4 V on input 2.5 (the daemon's loopback), answers 1.5 V on 3.0.
 * The reader also checks that its handle, the daemon's pipe, admits this user alone. */
static int Failures = 0;
static const char* Role = "?";

static void Check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "SharedBlockClient %s: %s\n", Role, what);
    ++Failures;
  }
}

static int Within(double (*read)(int32_t, int32_t), int card, int channel, double volts) {
  int waited;
  for (waited = 0; waited < 10000; waited += 10) {
    if (fabs(read(card, channel) - volts) < 0.005) return 1;
    Sleep(10);
  }
  return 0;
}

static int CallBackIs(uint32_t value) {
  int waited;
  for (waited = 0; waited < 10000; waited += 10) {
    if (RTD->Header.CallBack == value) return 1;
    Sleep(10);
  }
  return 0;
}

/* Whether the pipe's DACL holds one entry, allowing the user of this process. */
static int OnlyThisUser(HANDLE pipe) {
  PACL dacl = NULL;
  PSECURITY_DESCRIPTOR descriptor = NULL;
  HANDLE token = NULL;
  unsigned char user[256];
  DWORD size = 0;
  ACCESS_ALLOWED_ACE* ace = NULL;
  int only = 0;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, &dacl, NULL, &descriptor) !=
      ERROR_SUCCESS)
    return 0;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
      GetTokenInformation(token, TokenUser, user, sizeof user, &size) && dacl != NULL && dacl->AceCount == 1 &&
      GetAce(dacl, 0, (void**)&ace) && ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE)
    only = EqualSid((PSID)&ace->SidStart, ((TOKEN_USER*)user)->User.Sid) != 0;
  if (token != NULL) CloseHandle(token);
  LocalFree(descriptor);
  return only;
}

int main(int argc, char** argv) {
  int writer;
  if (argc != 2 || (strcmp(argv[1], "writer") != 0 && strcmp(argv[1], "reader") != 0)) {
    fprintf(stderr, "usage: SharedBlockClient writer|reader\n");
    return 2;
  }
  Role = argv[1];
  writer = strcmp(argv[1], "writer") == 0;
  Initialize();
  Check(RTD != NULL && RTD->Header.Signature == 9999, "no valid block from the daemon");
  if (RTD == NULL) return 1;
  DACRanges[2][5] = 0;
  DACRanges[3][0] = 0;
  if (writer) {
    SetCallBack(0x12345678u);
    SetDAVoltage(2, 5, 4.0);
    Check(Within(DAVoltage, 3, 0, 1.5), "the reader's answer on output 3.0 did not come");
  } else {
    Check(OnlyThisUser((HANDLE)(UINT_PTR)hDravikVxd), "the daemon's pipe is open to more than this user");
    Check(CallBackIs(0x12345678u), "the writer's CallBack did not come");
    Check(Within(DAVoltage, 2, 5, 4.0), "the writer's output 2.5 is not in the block");
    Check(Within(ADVoltage, 2, 5, 4.0), "the daemon does not loop output 2.5 back to input 2.5");
    SetDAVoltage(3, 0, 1.5);
  }
  Finalize();
  if (Failures == 0) printf("SharedBlockClient %s: done\n", Role);
  return Failures == 0 ? 0 : 1;
}
