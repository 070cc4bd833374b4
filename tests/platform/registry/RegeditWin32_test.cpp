// RegeditWin32_test.cpp - the registry editor itself against our registry files.
// The editor (regedit.exe of the system, Wine's under Wine) imports the registry files we save, in both
// versions, and exports a version 5 file that we read.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry/RegEdit4.h"

namespace {

namespace R = Platform::RegEdit4;

const std::string Key = "HKEY_CURRENT_USER\\Software\\Corvane\\KM2208RegeditTest";
const wchar_t* const SubKey = L"Software\\Corvane\\KM2208RegeditTest";

std::string Folder() {
  char path[MAX_PATH];
  const DWORD length = GetTempPathA(MAX_PATH, path);
  return std::string(path, length);
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
  return static_cast<bool>(file);
}

std::string ReadBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Runs the registry editor with `arguments`; its exit code.
DWORD RunRegedit(const std::string& arguments) {
  std::string command = "regedit.exe " + arguments;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return 0xFFFFFFFF;
  WaitForSingleObject(process.hProcess, 60000);
  DWORD code = 0xFFFFFFFF;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

std::wstring QueryString(const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, SubKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return L"<no key>";
  wchar_t buffer[256] = {};
  DWORD size = sizeof buffer - sizeof(wchar_t);
  DWORD type = 0;
  const LONG result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return result == ERROR_SUCCESS && type == REG_SZ ? std::wstring(buffer) : L"<no value>";
}

DWORD QueryDword(const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, SubKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0xDEAD;
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  const LONG result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return result == ERROR_SUCCESS && type == REG_DWORD ? value : 0xDEAD;
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The compiler's UTF-16 after the byte-order mark.
std::string Utf16File(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

class Regedit : public ::testing::Test {
protected:
  ~Regedit() override { RegDeleteKeyW(HKEY_CURRENT_USER, SubKey); }
};

TEST_F(Regedit, ImportsWhatWeSaveInBothVersionsAndExportsWhatWeRead) {
  struct TCase {
    const char* Name;
    std::string Start;  // the file before our edits
  };
  const TCase cases[] = {
      {"REGEDIT4", "REGEDIT4\r\n\r\n"},
      {"version 5 in UTF-16LE", Utf16File(u"Windows Registry Editor Version 5.00\r\n\r\n")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RegDeleteKeyW(HKEY_CURRENT_USER, SubKey);
    auto parsed = R::ParseFile(c.Start);
    ASSERT_TRUE(parsed) << parsed.Error().Describe();
    R::TDocument document = std::move(parsed).Value();
    const bool unicode = document.Version == R::TVersion::Version5;
    // A string of our 8-bit text: plain ASCII in REGEDIT4 (the editor reads it in the ANSI code
    // page), UTF-8 in version 5.
    const std::string caption = unicode ? "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC" : "Cards and \"quotes\"";
    ASSERT_TRUE(R::SetValue(document, Key, "Caption", R::TypeString, Bytes(caption + std::string(1, '\0'))));
    const std::vector<std::uint8_t> count{0x0A, 0, 0, 0};
    ASSERT_TRUE(R::SetValue(document, Key, "Count", R::TypeDword, count));
    const std::vector<std::uint8_t> range{0, 1, 2, 0xFF};
    ASSERT_TRUE(R::SetValue(document, Key, "DACrange0", R::TypeBinary, range));
    const auto saved = R::WriteFile(document);
    ASSERT_TRUE(saved);
    const std::string ours = Folder() + "km2208-ours.reg";
    ASSERT_TRUE(WriteBytes(ours, *saved));

    ASSERT_EQ(RunRegedit("/s \"" + ours + "\""), 0u);
    EXPECT_EQ(QueryString(L"Caption"), unicode ? std::wstring(L"Gr\u00FC\u00DFe \u20AC") : std::wstring(L"Cards and \"quotes\""));
    EXPECT_EQ(QueryDword(L"Count"), 10u);

    // The editor's own export, which it writes as version 5 in UTF-16LE, reads as the same values.
    const std::string theirs = Folder() + "km2208-theirs.reg";
    DeleteFileA(theirs.c_str());
    ASSERT_EQ(RunRegedit("/e \"" + theirs + "\" \"" + Key + "\""), 0u);
    const auto exported = R::ParseFile(ReadBytes(theirs));
    ASSERT_TRUE(exported) << exported.Error().Describe();
    EXPECT_EQ(exported->Version, R::TVersion::Version5);
    EXPECT_EQ(exported->Encoding, R::TEncoding::Utf16Le);
    const R::TEntry* value = R::FindValue(*exported, Key, "Caption");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->Data, Bytes(caption + std::string(1, '\0')));
    value = R::FindValue(*exported, Key, "Count");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->Data, count);
    value = R::FindValue(*exported, Key, "DACrange0");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->Data, range);
    // And what we read from it we save back byte for byte.
    EXPECT_EQ(*R::WriteFile(*exported), ReadBytes(theirs));
    DeleteFileA(ours.c_str());
    DeleteFileA(theirs.c_str());
  }
}

}  // namespace
