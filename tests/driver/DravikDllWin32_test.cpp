// DravikDllWin32_test.cpp - Dravik.dll as other languages reach it.
// Loaded by name, every export resolved by GetProcAddress.
#include <gtest/gtest.h>

#include <windows.h>

#include <bit>
#include <cstdint>
#include <string>

#include "Dravik.h"
#include "DravikExportNames.h"

namespace {

// Loads Dravik.dll from the program's folder (the build puts both there) and frees it again.
class DravikDll : public ::testing::Test {
protected:
  void SetUp() override {
    FModule = ::LoadLibraryA("Dravik.dll");
    ASSERT_NE(FModule, nullptr) << "LoadLibraryA(\"Dravik.dll\") failed, error " << ::GetLastError();
  }
  void TearDown() override {
    if (FModule != nullptr) {
      EXPECT_NE(::FreeLibrary(FModule), FALSE);
    }
  }

  FARPROC Resolve(const char* name) const { return ::GetProcAddress(FModule, name); }

  // An export as the type its declaration in Dravik.h gives, or null.
  template <typename T>
  T As(const char* name) const {
    return std::bit_cast<T>(Resolve(name));
  }

private:
  HMODULE FModule = nullptr;
};

TEST_F(DravikDll, EveryExportResolvesByItsPlainName) {
  for (const char* name : Testing::DravikExportNames) {
    SCOPED_TRACE(name);
    EXPECT_NE(Resolve(name), nullptr);
  }
}

TEST_F(DravikDll, NoDecoratedNames) {
  // The C calling convention exports the plain name; stdcall would give "DravikEnable@4",
  // and an unprefixed-underscore mistake "_DravikEnable".
  const char* decorated[] = {"_DravikEnable", "DravikEnable@4", "_DravikEnable@4", "_Initialize", "Initialize@0",
                             "_RTD"};
  for (const char* name : decorated) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Resolve(name), nullptr);
  }
}

TEST_F(DravikDll, TheLoadWithoutDriverRunsInsideTheDll) {
  const HANDLE driver = ::CreateFileA("\\\\.\\DRAVIK.VXD", GENERIC_READ, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (driver != INVALID_HANDLE_VALUE) {
    ::CloseHandle(driver);
    GTEST_SKIP() << "the driver is installed on this machine";
  }
  // The DLL's own variables, found by name: zero while only loaded, since loading runs no unit code.
  auto* rtd = As<TRTDBlock**>("RTD");
  auto* handle = As<std::uint32_t*>("hDravikVxd");
  auto* ranges = As<std::uint8_t*>("DACRanges");
  auto* defaults = As<std::uint16_t*>("DefOutput");
  auto initialize = As<decltype(&Initialize)>("Initialize");
  auto finalize = As<decltype(&Finalize)>("Finalize");
  auto enable = As<decltype(&DravikEnable)>("DravikEnable");
  auto update = As<decltype(&DravikUpdate)>("DravikUpdate");
  auto activate = As<decltype(&DravikActivate)>("DravikActivate");
  auto setCallBack = As<decltype(&SetCallBack)>("SetCallBack");
  ASSERT_TRUE(rtd && handle && ranges && defaults && initialize && finalize && enable && update && activate &&
              setCallBack);
  EXPECT_EQ(*rtd, nullptr);
  EXPECT_EQ(*handle, 0u);

  // Without a display the message box returns at once.
  initialize();
  EXPECT_EQ(*rtd, nullptr);
  EXPECT_EQ(*handle, 0xFFFFFFFFu);
  EXPECT_EQ(enable(true), 0);
  EXPECT_EQ(activate(), 0);
  EXPECT_EQ(update(), 0);
  setCallBack(7);
  EXPECT_EQ(*rtd, nullptr);
  finalize();
  EXPECT_EQ(*handle, 0xFFFFFFFFu) << "the unload keeps the variables";
}

}  // namespace
