// PosixDevices_test.cpp - the POSIX stand-in: device names, the private device directory, the in-process driver.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "BlockAccess.h"
#include "PrivateRegistry.h"
#include "platform/DeviceIo.h"
#include "platform/PosixDevices.h"

namespace {

namespace Posix = Platform::Posix;

using Testing::TScopedEnvironment;

TEST(PosixDevices, DeviceFileNames) {
  const struct {
    const char* Device;
    const char* File;  // null: rejected
  } cases[] = {
      {"\\\\.\\DRAVIK.VXD", "DRAVIK.VXD"},
      {"\\\\.\\DRAVIK", "DRAVIK"},
      {"\\\\.\\", nullptr},
      {"DRAVIK", nullptr},
      {"\\\\?\\DRAVIK", nullptr},
      {"\\\\.\\..", nullptr},
      {"\\\\.\\.", nullptr},
      {"\\\\.\\a/b", nullptr},
      {"\\\\.\\../DRAVIK", nullptr},
      {"\\\\.\\DRAVIK\\x", nullptr},
      {"\\\\.\\DRA VIK", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Device);
    const auto file = Posix::DeviceFileName(c.Device);
    // A null File means that no name may come back. Otherwise value_or turns an unexpected
    // rejection into a readable mismatch instead of reading an empty optional.
    if (c.File == nullptr)
      EXPECT_FALSE(file.has_value());
    else
      EXPECT_EQ(file.value_or("(none)"), c.File);
  }
}

// The three blocks go down the order of precedence: DRAVIK_DEVICE_DIR is used as it stands,
// XDG_RUNTIME_DIR gets "/dravik" added, and the temporary directory comes last.
TEST(PosixDevices, DeviceDirectoryFromTheEnvironment) {
  {
    TScopedEnvironment dir("DRAVIK_DEVICE_DIR", "/some/where");
    TScopedEnvironment runtime("XDG_RUNTIME_DIR", "/run/user/1");
    EXPECT_EQ(Posix::DeviceDirectoryPath(), "/some/where");
  }
  {
    // Null takes the variable away for this scope, so a value set on the machine that runs the
    // test cannot win over the fallback.
    TScopedEnvironment dir("DRAVIK_DEVICE_DIR", nullptr);
    TScopedEnvironment runtime("XDG_RUNTIME_DIR", "/run/user/1");
    EXPECT_EQ(Posix::DeviceDirectoryPath(), "/run/user/1/dravik");
  }
  {
    TScopedEnvironment dir("DRAVIK_DEVICE_DIR", nullptr);
    TScopedEnvironment runtime("XDG_RUNTIME_DIR", nullptr);
    TScopedEnvironment temp("TMPDIR", "/var/tmp");
    // The temporary directory is shared between users, so the name carries the effective user id:
    // user 1000 gets /var/tmp/dravik-1000.
    EXPECT_EQ(Posix::DeviceDirectoryPath(), "/var/tmp/dravik-" + std::to_string(geteuid()));
  }
}

TEST(PosixDevices, OnlyAPrivateDirectoryIsUsed) {
  // The process id keeps test runs that overlap apart; the directory is removed first in case an
  // earlier process with the same id left one behind.
  const std::filesystem::path base = std::filesystem::temp_directory_path() / ("km-devdir-" + std::to_string(getpid()));
  std::filesystem::remove_all(base);
  // An empty string means success. The directory was just removed, so this call has to create it,
  // and with a mode that passes the next check.
  ASSERT_EQ(Posix::EnsureDeviceDirectory(base.string()), "");
  EXPECT_TRUE(Posix::IsPrivateDirectory(base.string()));
  // Only exactly 0700 passes. 0750, 0755 and 0777 let others in, 01700 adds the sticky bit, and
  // 0500 takes write access from the owner.
  const struct {
    mode_t Mode;
    bool Private;
  } modes[] = {{0700, true}, {0750, false}, {0755, false}, {0777, false}, {01700, false}, {0500, false}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.Mode);
    ASSERT_EQ(chmod(base.c_str(), m.Mode), 0);
    EXPECT_EQ(Posix::IsPrivateDirectory(base.string()), m.Private);
  }
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  // An existing directory with the wrong mode is reported, not quietly changed to the right one.
  EXPECT_NE(Posix::EnsureDeviceDirectory(base.string()), "") << "a directory open to others is refused";
  // Back to the accepted mode, so that the refusal below can only be due to the link.
  ASSERT_EQ(chmod(base.c_str(), 0700), 0);
  // A symbolic link to a private directory is not the directory itself.
  const std::filesystem::path link = base.string() + "-link";
  std::filesystem::create_directory_symlink(base, link);
  EXPECT_FALSE(Posix::IsPrivateDirectory(link.string()));
  std::filesystem::remove(link);
  EXPECT_FALSE(Posix::IsPrivateDirectory((base / "missing").string()));
  std::filesystem::remove_all(base);
}

TEST(PosixDevices, LowMappingsFitA32BitWord) {
  void* address = Posix::MapLow(-1, 4096);
  ASSERT_NE(address, nullptr);
  // The end of the mapping has to fit as well as its start, because block addresses travel in a
  // 32-bit word. A page at 0xFFFFF000 would end at 0x100000000 and fail.
  EXPECT_LE(reinterpret_cast<std::uintptr_t>(address) + 4096, 0xFFFFFFFFu);
  Posix::UnmapLow(address, 4096);
}

// The in-process simulated driver through the system's table, the way the library opens it.
class InProcessDriver : public ::testing::Test {
protected:
  const Platform::TDeviceOps& Ops = Platform::SystemDeviceOps();
  // Members are set up before the test body runs, so both variables are in place for its first
  // Open.
  TScopedEnvironment Simulate{"DRAVIK_SIMULATE", "1"};
  // A directory without a daemon, so that only the in-process driver can answer.
  TScopedEnvironment DeviceDir{"DRAVIK_DEVICE_DIR", "/nonexistent/dravik-test"};

  Platform::THandle Open(const char* name) {
    return Ops.CreateFile(name, Platform::GenericRead, 0, 0, Platform::FileFlagDeleteOnClose);
  }
  // Sends one request and decodes the reply's first two little-endian words: bytes 0 to 3 are
  // returned as the result, bytes 4 to 7 go to *address. Only the low byte of the argument is
  // sent, enough for the 0 and 1 used here.
  std::uint32_t Request(Platform::THandle handle, std::uint32_t code, std::uint32_t argument,
                        std::uint32_t* address) {
    unsigned char in[8] = {static_cast<unsigned char>(argument)};
    // Cleared first because the success of the call is not checked: a failed request then gives 0
    // for both words.
    unsigned char out[132] = {};
    std::uint32_t returned = 0;
    Ops.DeviceIoControl(handle, code, in, 8, out, 132, &returned);
    *address = out[4] | (out[5] << 8) | (out[6] << 16) | (std::uint32_t{out[7]} << 24);
    // The top byte is widened before the shift, since a byte of 0x80 or more moved up by 24 does
    // not fit in a signed int.
    return out[0] | (out[1] << 8) | (out[2] << 16) | (std::uint32_t{out[3]} << 24);
  }
};

TEST_F(InProcessDriver, FirstNameLoadsItOnlyWhenAsked) {
  EXPECT_EQ(Open("\\\\.\\DRAVIK"), Platform::InvalidHandle) << "the module name loads no driver file";
  {
    // Overrides the fixture's "1" for this block only; the same name opens again once the scope
    // ends.
    TScopedEnvironment off("DRAVIK_SIMULATE", "0");
    EXPECT_EQ(Open("\\\\.\\DRAVIK.VXD"), Platform::InvalidHandle);
  }
  const Platform::THandle handle = Open("\\\\.\\DRAVIK.VXD");
  ASSERT_NE(handle, Platform::InvalidHandle);
  EXPECT_NE(handle, 0u);
  std::uint32_t address = 0;
  Request(handle, 1, 0, &address);
  ASSERT_NE(address, 0u);
  auto* block = reinterpret_cast<TRTDBlock*>(static_cast<std::uintptr_t>(address));
  EXPECT_EQ(Rtd::Signature(block).Load(), 9999);
  EXPECT_EQ(Rtd::Port(block, 1).Load(), 0x310);
  EXPECT_TRUE(Ops.CloseHandle(handle));
  EXPECT_FALSE(Ops.CloseHandle(handle)) << "a closed handle is gone";
}

TEST_F(InProcessDriver, DriverKeepsItsStateWhileAHandleIsOpenAndUnloadsAtTheLastClose) {
  const Platform::THandle first = Open("\\\\.\\DRAVIK.VXD");
  const Platform::THandle second = Open("\\\\.\\DRAVIK.VXD");
  ASSERT_NE(first, Platform::InvalidHandle);
  ASSERT_NE(second, first);
  std::uint32_t address = 0;
  Request(first, 3, 1, &address);
  // Requests 3 and 2 go through different handles and together bring the block to state 3, so the
  // state belongs to the driver and not to a handle.
  EXPECT_NE(Request(second, 2, 0, &address), 0u);
  auto* block = reinterpret_cast<TRTDBlock*>(static_cast<std::uintptr_t>(address));
  EXPECT_EQ(Rtd::State(block).Load(), 3);
  EXPECT_NE(Rtd::RunFlag(block).Load(), 0);
  Ops.CloseHandle(first);
  // The first handle is closed by now; state 3 shows that the driver stayed loaded for the second.
  Request(second, 4, 0, &address);
  EXPECT_EQ(Rtd::State(reinterpret_cast<TRTDBlock*>(static_cast<std::uintptr_t>(address))).Load(), 3);
  Ops.CloseHandle(second);

  // Loaded afresh after the last close: idle again.
  const Platform::THandle third = Open("\\\\.\\DRAVIK.VXD");
  // The address is taken from this new reply, since the earlier pointers belong to the driver that
  // was unloaded.
  Request(third, 1, 0, &address);
  EXPECT_EQ(Rtd::State(reinterpret_cast<TRTDBlock*>(static_cast<std::uintptr_t>(address))).Load(), 0);
  Ops.CloseHandle(third);
}

TEST_F(InProcessDriver, RequestsOnUnknownHandlesFailAndLeaveTheReplyClear) {
  unsigned char in[8] = {};
  unsigned char out[132] = {};
  std::uint32_t returned = 7;
  EXPECT_FALSE(Ops.DeviceIoControl(0x12345, 4, in, 8, out, 132, &returned));
  EXPECT_FALSE(Ops.DeviceIoControl(Platform::InvalidHandle, 4, in, 8, out, 132, &returned));
  // Checked once after both failed calls, as they share the buffer. Request relies on this: a zero
  // address tells its callers that no block was given.
  for (unsigned char byte : out) EXPECT_EQ(byte, 0);
}

TEST(PosixMessages, OneLineOnStandardError) {
  const struct {
    const char* Text;
    const char* Caption;
    const char* Line;
  } cases[] = {
      {"Could not open DRAVIK.VXD", "", "Could not open DRAVIK.VXD\n"},
      {"Data signature is corrupt", "DRAVIK.VXD", "DRAVIK.VXD: Data signature is corrupt\n"},
  };
  // The caption becomes a prefix with a colon, and an empty one adds neither. The comparison is
  // exact, so the single newline at the end counts too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    testing::internal::CaptureStderr();
    Platform::SystemDeviceOps().MessageBox(0, c.Text, c.Caption, Platform::MbOk);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.Line);
  }
}

}  // namespace
