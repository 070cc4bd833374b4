/* ConsoleModes.c - runs a program in this console and records the console's modes.
 * It appends the console's modes before and after the program to a file, for a test to see that the program
 * gave back what it changed. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

/*   ConsoleModes FILE PROGRAM [ARGUMENTS...]
 * Each line: the modes of the console's input and output and its output code page. Its exit
 * status is the program's. Ctrl+C is the program's to act on: this one waits for it to end. */

static BOOL WINAPI OnControl(DWORD event) {
  (void)event;
  return TRUE;
}

static int AppendModes(const char* path) {
  DWORD input = 0, output = 0;
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &input) ||
      !GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &output)) {
    fprintf(stderr, "ConsoleModes: standard input and output are no console\n");
    return 0;
  }
  FILE* file = fopen(path, "a");
  if (file == NULL) {
    fprintf(stderr, "ConsoleModes: cannot open %s\n", path);
    return 0;
  }
  fprintf(file, "input 0x%lx, output 0x%lx, code page %u\n", (unsigned long)input, (unsigned long)output,
          GetConsoleOutputCP());
  return fclose(file) == 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: ConsoleModes FILE PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  /* The program's command line: each argument in quotes (the tests pass none with quotes). */
  char command[8192] = "";
  size_t used = 0;
  for (int i = 2; i < argc; ++i) {
    const int written = snprintf(command + used, sizeof command - used, "%s\"%s\"", i > 2 ? " " : "", argv[i]);
    if (written < 0 || (size_t)written >= sizeof command - used || strchr(argv[i], '"') != NULL) {
      fprintf(stderr, "ConsoleModes: the command line is too long or holds a quote\n");
      return 2;
    }
    used += (size_t)written;
  }
  SetConsoleCtrlHandler(OnControl, TRUE);
  if (!AppendModes(argv[1])) return 1;
  STARTUPINFOA startup;
  PROCESS_INFORMATION process;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  if (!CreateProcessA(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
    fprintf(stderr, "ConsoleModes: cannot start %s (error %lu)\n", argv[2], (unsigned long)GetLastError());
    return 1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (!AppendModes(argv[1])) return 1;
  return (int)status;
}
