// DevicesPosix_test.cpp - the POSIX stand-in.
// Device names, the private device directory, low and kept mappings, routes.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "PrivateRegistry.h"
#include "platform/channel/DeviceIo.h"
#include "platform/channel/DevicesPosix.h"
#include "platform/channel/SimulatedDriver.h"
#include "platform/base/UniqueFd.h"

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
    if (c.File == nullptr)
      EXPECT_FALSE(file.has_value());
    else
      EXPECT_EQ(file.value_or("(none)"), c.File);
  }
}

TEST(PosixDevices, DeviceDirectoryFromTheEnvironment) {
  {
    TScopedEnvironment dir("DRAVIK_DEVICE_DIR", "/some/where");
    TScopedEnvironment runtime("XDG_RUNTIME_DIR", "/run/user/1");
    EXPECT_EQ(Posix::DeviceDirectoryPath(), "/some/where");
  }
  {
    TScopedEnvironment dir("DRAVIK_DEVICE_DIR", nullptr);
    TScopedEnvironment runtime("XDG_RUNTIME_DIR", "/run/user/1");
    EXPECT_EQ(Posix::DeviceDirectoryPath(), "/run/user/1/dravik");
  }
  {
    TScopedEnvironment dir("DRAVIK_DEVICE_DIR", nullptr);
    TScopedEnvironment runtime("XDG_RUNTIME_DIR", nullptr);
    TScopedEnvironment temp("TMPDIR", "/var/tmp");
    EXPECT_EQ(Posix::DeviceDirectoryPath(), "/var/tmp/dravik-" + std::to_string(geteuid()));
  }
}

TEST(PosixDevices, OnlyAPrivateDirectoryIsUsed) {
  const std::filesystem::path base = std::filesystem::temp_directory_path() / ("km-devdir-" + std::to_string(getpid()));
  std::filesystem::remove_all(base);
  ASSERT_TRUE(Posix::EnsureDeviceDirectory(base.string()));
  EXPECT_TRUE(Posix::CheckDeviceDirectory(base.string()));
  const struct {
    mode_t Mode;
    bool Private;
  } modes[] = {{0700, true}, {0750, false}, {0755, false}, {0777, false}, {01700, false}, {0500, false}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.Mode);
    ASSERT_EQ(chmod(base.c_str(), m.Mode), 0);
    const Platform::TStatus checked = Posix::CheckDeviceDirectory(base.string());
    EXPECT_EQ(checked.HasValue(), m.Private);
    if (!checked) {
      EXPECT_EQ(checked.Error().Kind, Platform::TErrorKind::Refused);
      EXPECT_NE(checked.Error().Message.find(base.string()), std::string::npos) << checked.Error().Message;
    }
  }
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  EXPECT_FALSE(Posix::EnsureDeviceDirectory(base.string())) << "a directory open to others is refused";
  ASSERT_EQ(chmod(base.c_str(), 0700), 0);
  // A symbolic link to a private directory is not the directory itself.
  const std::filesystem::path link = base.string() + "-link";
  std::filesystem::create_directory_symlink(base, link);
  const Platform::TStatus linked = Posix::CheckDeviceDirectory(link.string());
  EXPECT_FALSE(linked);
  if (!linked) {
    EXPECT_EQ(linked.Error().Kind, Platform::TErrorKind::Refused);
  }
  std::filesystem::remove(link);
  // A directory that is not there is no refusal: there is simply no daemon in it.
  const Platform::TStatus missing = Posix::CheckDeviceDirectory((base / "missing").string());
  EXPECT_FALSE(missing);
  if (!missing) {
    EXPECT_EQ(missing.Error().Kind, Platform::TErrorKind::NotFound);
  }
  std::filesystem::remove_all(base);
}

bool Below4GiB(const void* address, std::size_t size) {
  return reinterpret_cast<std::uintptr_t>(address) + size <= 0xFFFFFFFFu;
}

TEST(PosixDevices, LowMappingsFitA32BitWord) {
  const Platform::TResult<void*> address = Posix::MapLow(-1, 4096);
  ASSERT_TRUE(address) << address.Error().Describe();
  EXPECT_TRUE(Below4GiB(address.Value(), 4096));
  Posix::UnmapLow(address.Value(), 4096);
}

// The way of targets without MAP_32BIT, tested here too: many blocks, each below 4 GiB, each its
// own, of a shared file as well as anonymous, also when the first addresses tried are taken.
TEST(PosixDevices, LowMappingsByAddressHintsAlone) {
  constexpr std::size_t Size = 4096;
  // Something of ours at the first address that the hints try.
  void* squatter = mmap(reinterpret_cast<void*>(std::uintptr_t{1} << 20), Size, PROT_READ,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_NE(squatter, MAP_FAILED);
  std::vector<void*> mapped;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const Platform::TResult<void*> address = Posix::MapLowByHints(-1, Size);
    ASSERT_TRUE(address) << address.Error().Describe();
    EXPECT_TRUE(Below4GiB(address.Value(), Size));
    EXPECT_NE(address.Value(), squatter);
    static_cast<unsigned char*>(address.Value())[Size - 1] = static_cast<unsigned char>(i);
    mapped.push_back(address.Value());
  }
  EXPECT_EQ(std::set<void*>(mapped.begin(), mapped.end()).size(), mapped.size());
  for (std::size_t i = 0; i < mapped.size(); ++i) EXPECT_EQ(static_cast<unsigned char*>(mapped[i])[Size - 1], i);
  for (void* address : mapped) Posix::UnmapLow(address, Size);

  // A file mapped twice shows the same bytes in both places.
  const Posix::TUniqueFd file(memfd_create("low-block", MFD_CLOEXEC));
  ASSERT_EQ(ftruncate(file.Get(), Size), 0);
  const Platform::TResult<void*> first = Posix::MapLowByHints(file.Get(), Size);
  const Platform::TResult<void*> second = Posix::MapLowByHints(file.Get(), Size);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(Below4GiB(first.Value(), Size) && Below4GiB(second.Value(), Size));
  static_cast<unsigned char*>(first.Value())[7] = 0x5A;
  EXPECT_EQ(static_cast<unsigned char*>(second.Value())[7], 0x5A);
  Posix::UnmapLow(first.Value(), Size);
  Posix::UnmapLow(second.Value(), Size);
  munmap(squatter, Size);
}

// A block whose handle closed stays where it was, with what it held, and no longer reaches the
// memory behind it; the next block kept this way takes its place.
TEST(PosixDevices, AClosedBlockStaysMappedAsAPrivateCopy) {
  constexpr std::size_t Size = 4096;
  const Posix::TUniqueFd file(memfd_create("kept-block", MFD_CLOEXEC));
  ASSERT_EQ(ftruncate(file.Get(), Size), 0);
  auto* driverView =
      static_cast<unsigned char*>(mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, file.Get(), 0));
  ASSERT_NE(driverView, MAP_FAILED);
  driverView[36] = 0x0F;
  const Platform::TResult<void*> first = Posix::MapLow(file.Get(), Size);
  ASSERT_TRUE(first);
  auto* kept = static_cast<unsigned char*>(first.Value());
  Posix::KeepClosedBlock(kept, Size);
  EXPECT_EQ(kept[36], 0x0F) << "the content stays";
  kept[37] = 0x27;  // writing faults no more than reading
  EXPECT_EQ(driverView[37], 0) << "and reaches the driver no more";
  driverView[36] = 0x11;
  EXPECT_EQ(kept[36], 0x0F);

  const Platform::TResult<void*> second = Posix::MapLow(-1, Size);
  ASSERT_TRUE(second);
  Posix::KeepClosedBlock(second.Value(), Size);
  EXPECT_EQ(static_cast<unsigned char*>(second.Value())[0], 0);
  // The first is given back now: its range is free for a mapping at exactly that address.
  void* again = mmap(kept, Size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  EXPECT_EQ(again, static_cast<void*>(kept));
  if (again != MAP_FAILED) munmap(again, Size);
  munmap(driverView, Size);
}

// This program carries no simulated driver: DRAVIK_SIMULATE=1 then opens nothing, and the
// record of the open says why. Where the simulated driver is carried, the in-process driver's
// tests show the other routes.
TEST(PosixDevices, WithoutASimulatedDriverTheSimulationFlagOpensNothingAndSaysWhy) {
  ASSERT_EQ(Posix::SimulatedDriver(), nullptr);
  TScopedEnvironment simulate("DRAVIK_SIMULATE", "1");
  TScopedEnvironment directory("DRAVIK_DEVICE_DIR", "/nonexistent/dravik-test");
  testing::internal::CaptureStderr();
  const Platform::THandle handle = Platform::SystemDeviceOps().CreateFile(
      "\\\\.\\DRAVIK.VXD", Platform::GenericRead, 0, 0, Platform::FileFlagDeleteOnClose);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(handle, Platform::InvalidHandle);
  const std::vector<Posix::TDeviceOpen> opens = Posix::RecentDeviceOpens();
  ASSERT_FALSE(opens.empty());
  const Posix::TDeviceOpen& last = opens.back();
  EXPECT_EQ(last.DeviceName, "\\\\.\\DRAVIK.VXD");
  EXPECT_EQ(last.Route, Posix::TDeviceRoute::InProcessFailed);
  EXPECT_EQ(last.Handle, Platform::InvalidHandle);
  ASSERT_TRUE(last.Error.has_value());
  EXPECT_NE(last.Error->Message.find("carries no simulated driver"), std::string::npos) << last.Error->Message;
  EXPECT_NE(said.find("DRAVIK.VXD: DRAVIK_SIMULATE=1, but this program carries no simulated driver"), std::string::npos)
      << said;
}

TEST(PosixDevices, OnlyTheLastOpensAreKept) {
  for (int i = 0; i < 40; ++i)
    Platform::SystemDeviceOps().CreateFile(("not a device " + std::to_string(i)).c_str(), Platform::GenericRead, 0, 0, 0);
  const std::vector<Posix::TDeviceOpen> opens = Posix::RecentDeviceOpens();
  ASSERT_EQ(opens.size(), 16u);
  EXPECT_EQ(opens.front().DeviceName, "not a device 24");
  EXPECT_EQ(opens.back().DeviceName, "not a device 39");
  EXPECT_EQ(opens.back().Route, Posix::TDeviceRoute::NotADeviceName);
  ASSERT_TRUE(opens.back().Error.has_value());
  EXPECT_EQ(opens.back().Error->Kind, Platform::TErrorKind::Invalid);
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    testing::internal::CaptureStderr();
    Platform::SystemDeviceOps().MessageBox(0, c.Text, c.Caption, Platform::MbOk);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.Line);
  }
}

}  // namespace
