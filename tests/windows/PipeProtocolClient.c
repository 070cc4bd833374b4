/* PipeProtocolClient.c - dravikd.exe's pipe spoken to directly.
 * Its hello, requests it must refuse, and one it carries out. */
#include <windows.h>
#include <sddl.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The messages are those of the POSIX daemon's socket (32 little-endian bytes; see the
 * platform's DriverWire.h), here written out by hand, as another implementation would. Every
 * malformed request gets an error reply with status 0 and no block, and the connection stays
 * usable. Exits non-zero naming what failed. */
static int Failures = 0;
static HANDLE Pipe = INVALID_HANDLE_VALUE;

static void Check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "PipeProtocolClient: %s\n", what);
    ++Failures;
  }
}

static void Put(unsigned char* bytes, int offset, unsigned long value, int size) {
  int i;
  for (i = 0; i < size; ++i) bytes[offset + i] = (unsigned char)(value >> (8 * i));
}

static unsigned long Get(const unsigned char* bytes, int offset, int size) {
  unsigned long value = 0;
  int i;
  for (i = size - 1; i >= 0; --i) value = (value << 8) | bytes[offset + i];
  return value;
}

/* A request of `size` bytes (the first 32 as the messages say), and the reply read back. */
static DWORD Exchange(unsigned long magic, unsigned long sequence, unsigned long code, DWORD size, unsigned char* reply) {
  unsigned char request[64];
  DWORD done = 0;
  memset(request, 0, sizeof request);
  Put(request, 0, magic, 4);
  Put(request, 4, 1, 2);
  Put(request, 6, 1, 2);
  Put(request, 8, sequence, 4);
  Put(request, 12, code, 4);
  if (!WriteFile(Pipe, request, size, &done, NULL) || done != size) return 0;
  if (!ReadFile(Pipe, reply, 32, &done, NULL)) return 0;
  return done;
}

int main(void) {
  const char* space = getenv("DRAVIK_DEVICE_DIR");
  HANDLE token = NULL;
  unsigned char user[256];
  DWORD size = 0, mode = PIPE_READMODE_MESSAGE;
  char* sid = NULL;
  char name[512];
  unsigned char reply[32];
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
      !GetTokenInformation(token, TokenUser, user, sizeof user, &size) ||
      !ConvertSidToStringSidA(((TOKEN_USER*)user)->User.Sid, &sid)) {
    fprintf(stderr, "PipeProtocolClient: the user's SID cannot be read\n");
    return 1;
  }
  snprintf(name, sizeof name, "\\\\.\\pipe\\dravik.%s.%s.DRAVIK", sid, space != NULL ? space : "default");
  Pipe = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (Pipe == INVALID_HANDLE_VALUE || !SetNamedPipeHandleState(Pipe, &mode, NULL, NULL)) {
    fprintf(stderr, "PipeProtocolClient: cannot open %s\n", name);
    return 1;
  }
  Check(ReadFile(Pipe, reply, sizeof reply, &size, NULL) && size == 32, "no 32-byte hello");
  Check(Get(reply, 0, 4) == 0x4B565244ul && Get(reply, 6, 2) == 3 && Get(reply, 12, 4) == 0, "the hello is not one");

  Check(Exchange(0x4B565244ul, 5, 4, 40, reply) == 32 && Get(reply, 6, 2) == 2 && Get(reply, 12, 4) == 1 &&
            Get(reply, 8, 4) == 5 &&
            Get(reply, 16, 4) == 0 && Get(reply, 20, 4) == 0,
        "a 40-byte request is not answered with BadSize, status 0 and no block");
  Check(Exchange(0x4B565244ul, 6, 4, 31, reply) == 32 && Get(reply, 12, 4) == 1, "a 31-byte request is not BadSize");
  Check(Exchange(0x12345678ul, 7, 4, 32, reply) == 32 && Get(reply, 12, 4) == 2 && Get(reply, 8, 4) == 0,
        "a request with a bad magic is not BadMagic with sequence 0 (its own cannot be read)");
  Check(Exchange(0x4B565244ul, 8, 99, 32, reply) == 32 && Get(reply, 12, 4) == 5, "code 99 is not UnknownCode");
  Check(Exchange(0x4B565244ul, 9, 1, 32, reply) == 32 && Get(reply, 12, 4) == 0 && Get(reply, 8, 4) == 9 &&
            Get(reply, 16, 4) != 0 && Get(reply, 20, 4) != 0 && Get(reply, 24, 4) >= 1064 &&
            (Get(reply, 28, 4) & 1) == 1,
        "the attach after them is not carried out with its block named");
  CloseHandle(Pipe);
  LocalFree(sid);
  CloseHandle(token);
  if (Failures == 0) printf("PipeProtocolClient: every reply as the messages say\n");
  return Failures == 0 ? 0 : 1;
}
