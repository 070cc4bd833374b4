// FormMemory_test.cpp - a large form's peak memory while it loads.
// Measured in a child process of its own: at most eight times the form's size.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vcl/Forms.h"
#include "vcl/ClassRegistry.h"
#include "vcl/form/FormStreams.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#endif

namespace {

constexpr std::size_t Lines = 800000;  // "  Tag = 1\n": 8 MB

// The memory the process holds now and the most it has held, in bytes.
struct TMemory {
  std::size_t Now = 0;
  std::size_t Peak = 0;
};

#ifdef _WIN32
TMemory Memory() {
  PROCESS_MEMORY_COUNTERS counters{};
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return {counters.PagefileUsage, counters.PeakPagefileUsage};
}
void ResetPeak() {}
#else
TMemory Memory() {
  std::ifstream status("/proc/self/status");
  std::string key;
  TMemory memory;
  while (status >> key) {
    std::size_t kilobytes = 0;
    if (key == "VmRSS:" && status >> kilobytes) memory.Now = kilobytes * 1024;
    if (key == "VmHWM:" && status >> kilobytes) memory.Peak = kilobytes * 1024;
  }
  return memory;
}
// The peak starts again from what is held now.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
#endif

// Generates the form, loads it, and says whether the peak stayed within the bound: what the
// child process runs.
bool LoadWithinTheBound() {
  Vcl::RegisterClass(Vcl::TForm::ClassInfo);
  ResetPeak();
  const TMemory before = Memory();
  std::string text;
  const std::string header = "object Form1: TForm\n";
  text.reserve(header.size() + Lines * 10 + 4);
  text += header;
  for (std::size_t i = 0; i < Lines; ++i) text += "  Tag = 1\n";
  text += "end\n";
  Vcl::TForm form(nullptr);
  const Platform::TStatus loaded = Vcl::ReadFormText(form, text, "large.txt");
  const TMemory after = Memory();
  const std::size_t used = after.Peak > before.Now ? after.Peak - before.Now : 0;
  std::fprintf(stderr, "form of %zu bytes: peak %zu bytes above the start (%.1f times)\n", text.size(), used,
               static_cast<double>(used) / static_cast<double>(text.size()));
  return loaded && form.GetTag() == 1 && used <= 8 * text.size();
}

// A sanitizer's allocator keeps freed memory aside and pads every block: the figure would be its.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
#else
constexpr bool Sanitized = false;
#endif

TEST(FormMemory, ALargeFormPeaksAtMostEightTimesItsSize) {
  if (Sanitized) GTEST_SKIP() << "memory is measured without AddressSanitizer";
#ifdef _WIN32
  // The same test program again, running only the child's part.
  char self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
  std::string command = std::string("\"") + self + "\" --gtest_filter=FormMemory.InAChild";
  SetEnvironmentVariableA("KM_FORM_MEMORY_CHILD", "1");
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
  SetEnvironmentVariableA("KM_FORM_MEMORY_CHILD", nullptr);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD exitCode = 1;
  GetExitCodeProcess(child.hProcess, &exitCode);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  EXPECT_EQ(exitCode, 0u);
#else
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(LoadWithinTheBound() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

#ifdef _WIN32
TEST(FormMemory, InAChild) {
  if (std::getenv("KM_FORM_MEMORY_CHILD") == nullptr) GTEST_SKIP() << "run by ALargeFormPeaksAtMostEightTimesItsSize";
  EXPECT_TRUE(LoadWithinTheBound());
}
#endif

}  // namespace
