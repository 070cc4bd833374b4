// SharedLibrary_test.cpp - the shared driver library loaded by path.
// Its exports, and no work at load.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "Dravik.h"

namespace {

// Loads the built library with dlopen for each test and reaches it only through dlsym, as a
// separate program would. SetUp sets the environment first, so it is in place before any library
// code runs. The tests check which names are visible, and that the driver's variables stay zero
// until Initialize is called.
class SharedLibrary : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("DRAVIK_SIMULATE", "1", 1);
    setenv("DRAVIK_DEVICE_DIR", "/nonexistent/dravik-shared-test", 1);
    Handle = dlopen(DRAVIK_SHARED_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(Handle, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp failed, and then there is no handle to close.
    if (Handle != nullptr) dlclose(Handle);
  }
  template <typename T>
  T Symbol(const char* name) {
    // For a variable, dlsym gives its address, so T is a pointer to the variable's type: RTD,
    // itself a pointer, is asked for as TRTDBlock**.
    return reinterpret_cast<T>(dlsym(Handle, name));
  }
  void* Handle = nullptr;
};

TEST_F(SharedLibrary, ExportsEveryNameAndNothingElseOfOurs) {
  const char* exported[] = {"RTD",         "hDravikVxd",  "DACRanges",  "DefOutput",  "DravikActivate",
                            "DravikEnable", "DravikUpdate", "SetCallBack", "ADVoltage", "DAVoltage",
                            "SetDAVoltage", "DravikSaveRegistry", "Initialize", "Finalize"};
  for (const char* name : exported) EXPECT_NE(dlsym(Handle, name), nullptr) << name;
  // Internal names stay inside the library.
  EXPECT_EQ(dlsym(Handle, "_ZN6Dravik14InitializeUnitEv"), nullptr);
  EXPECT_EQ(dlsym(Handle, "_ZN8Platform9DeviceOpsEv"), nullptr);
}

TEST_F(SharedLibrary, LoadingRunsNoUnitWorkAndInitializeOpensTheDriver) {
  auto** rtd = Symbol<TRTDBlock**>("RTD");
  auto* handle = Symbol<std::uint32_t*>("hDravikVxd");
  ASSERT_NE(rtd, nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(*rtd, nullptr);
  EXPECT_EQ(*handle, 0u);

  testing::internal::CaptureStderr();
  Symbol<void (*)()>("Initialize")();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the simulated driver opens without a message";
  ASSERT_NE(*rtd, nullptr);
  EXPECT_NE(*handle, 0xFFFFFFFFu);
  EXPECT_EQ((*rtd)->Header.Signature, DRAVIK_SIGNATURE);
  EXPECT_NE(Symbol<std::int32_t (*)(bool)>("DravikEnable")(true), 0);
  Symbol<void (*)()>("Finalize")();
}

}  // namespace
