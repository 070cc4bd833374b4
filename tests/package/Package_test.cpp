// Package_test.cpp - the designer package loaded by path as the host loads it.
// No work at load, its unit table, its counters, its resources, its registration.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Dravik.h"
#include "vcl/ClassLibraryUnits.h"
#include "vcl/ClassRegistry.h"
#include "vcl/Forms.h"
#include "vcl/Packages.h"

#ifndef KM_PACKAGE_PATH
#error "KM_PACKAGE_PATH must name the package"
#endif

namespace {

// The package over the simulated driver in the process, in a device directory where no daemon
// listens.
class Package : public ::testing::Test {
protected:
  // The variables are set before the module loads, so they are in place by the time a test calls
  // Initialize and the driver is opened. The last argument 1 overrides values from the caller's
  // environment.
  void SetUp() override {
    setenv("DRAVIK_SIMULATE", "1", 1);
    setenv("DRAVIK_DEVICE_DIR", "/nonexistent/dravik-package-test", 1);
    auto loaded = Vcl::LoadPackage(KM_PACKAGE_PATH);
    ASSERT_TRUE(loaded) << loaded.Error().Describe();
    FPackage = std::move(loaded).Value();
  }
  // The order matters: registrations are withdrawn by module handle while the module is still
  // loaded, because the registry holds pointers to class information. Errors still pending are
  // taken last, so that they do not reach the next test.
  void TearDown() override {
    Vcl::UnRegisterModuleClasses(FPackage.Module.Handle());
    FPackage.Module.Free();
    (void)Vcl::TakeRegistrationErrors();
  }

  // T is the full function pointer type of the export; nothing checks it against the real
  // signature, so it must match the declaration in Dravik.h.
  template <typename T>
  T Export(const char* name) {
    return FPackage.Module.Function<T>(name);
  }
  // The symbol is a variable, not a function: its address is fetched under a placeholder function
  // type, cast back and read. Each call reads it anew, so a test sees the value change as units
  // start and end.
  std::uint32_t DriverHandle() { return *reinterpret_cast<std::uint32_t*>(Export<void (*)()>("hDravikVxd")); }
  // As with the handle, but the variable is itself a pointer: the result is where RTD points at
  // this moment, null before the driver is attached.
  TRTDBlock* Block() { return *reinterpret_cast<TRTDBlock**>(Export<void (*)()>("RTD")); }

  Vcl::TPackage FPackage;
};

TEST_F(Package, ItsResourcesSayWhatItIs) {
  EXPECT_EQ(FPackage.Description, "Corvane Components");
  EXPECT_EQ(FPackage.Info.Flags, 0x40000002u);
  ASSERT_EQ(FPackage.Info.Requires.size(), 1u);
  EXPECT_EQ(FPackage.Info.Requires[0].Name, "VclRt");
  ASSERT_EQ(FPackage.Info.Contains.size(), 4u);
  // The main unit bears the library's name, which is the module's.
  EXPECT_EQ(FPackage.Info.Contains[0].Name, "Corvane");
  EXPECT_NE(std::string(KM_PACKAGE_PATH).find("libCorvane.so"), std::string::npos);
}

// The fixture has only loaded the package; Initialize has not been called, so each of these values
// must still be in its starting state.
TEST_F(Package, LoadingRunsNoUnitWork) {
  EXPECT_EQ(DriverHandle(), 0u) << "the driver is not opened at load";
  EXPECT_EQ(Block(), nullptr);
  EXPECT_EQ(Vcl::FormsUnitCount(), 0);
  EXPECT_TRUE(Vcl::PalettePages().empty());
}

TEST_F(Package, ItsUnitTableHoldsTwentyFiveUnitsFromTheClassLibrarysBasicOnesToKM2208) {
  const Vcl::TUnitTable* table = FPackage.GetUnitTable();
  // Stops the test if the count differs, since the indexes below go up to 24 and would run past
  // the end of a shorter table.
  ASSERT_EQ(table->Count, 25u);
  EXPECT_STREQ(table->Units[0].Name, "System");
  EXPECT_STREQ(table->Units[4].Name, "Registry");
  EXPECT_STREQ(table->Units[5].Name, "Dravik");
  EXPECT_STREQ(table->Units[6].Name, "WinApi");
  EXPECT_STREQ(table->Units[12].Name, "Forms");
  EXPECT_STREQ(table->Units[24].Name, "KM2208");
  // The class library's units are the run-time package's: one Forms unit for the process.
  EXPECT_EQ(table->Units[12].Initialization, Vcl::FormUnits()[3].Initialization);
}

// The units count their starts and ends. The effects appear at the first Initialize and go at the
// second Finalize; in between, further calls only move the counters, as the Forms count of 2 and
// then 0 shows.
TEST_F(Package, InitializedTwiceAndFinalizedTwiceEachUnitWorksOnce) {
  FPackage.Initialize();
  const std::uint32_t handle = DriverHandle();
  EXPECT_NE(handle, DRAVIK_INVALID_HANDLE) << "the simulated driver opened";
  EXPECT_NE(Block(), nullptr);
  EXPECT_EQ(Vcl::FindClass("TForm"), &Vcl::TForm::ClassInfo);
  FPackage.Initialize();
  // An unchanged handle shows that the second call kept the open driver.
  EXPECT_EQ(DriverHandle(), handle) << "not opened again";
  EXPECT_EQ(Vcl::FormsUnitCount(), 2);

  auto enable = Export<int32_t (*)(bool)>("DravikEnable");
  FPackage.Finalize();
  // The request serves as a probe: it returns 1 while the driver is open, here after one of two
  // Finalize calls, and 0 once the second has closed it.
  EXPECT_EQ(enable(false), 1) << "the driver is still open";
  EXPECT_EQ(Vcl::FindClass("TForm"), &Vcl::TForm::ClassInfo);
  FPackage.Finalize();
  EXPECT_EQ(enable(false), 0) << "the driver is closed";
  EXPECT_EQ(Vcl::FindClass("TForm"), nullptr);
  EXPECT_EQ(Vcl::FormsUnitCount(), 0);
}

TEST_F(Package, RegisterOffersTKM2208OnCorvaneAndUnloadingTakesItBack) {
  FPackage.Initialize();
  {
    // Ties what Register adds to this module's handle, which UnRegisterModuleClasses goes by
    // later. The inner scope ends the registration before the palette is read.
    const Vcl::TModuleRegistration registering(FPackage.Module.Handle());
    FPackage.Register();
  }
  EXPECT_TRUE(Vcl::TakeRegistrationErrors().empty());
  const std::vector<Vcl::TPalettePage> pages = Vcl::PalettePages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].Name, "Corvane");
  ASSERT_EQ(pages[0].Classes.size(), 1u);
  EXPECT_STREQ(pages[0].Classes[0]->ClassName, "TKM2208");
  FPackage.Finalize();
  // The class is withdrawn by handle as a separate step after Finalize. TearDown makes the same
  // call again, which then finds nothing left to remove.
  Vcl::UnRegisterModuleClasses(FPackage.Module.Handle());
  EXPECT_TRUE(Vcl::PalettePages().empty());
  EXPECT_EQ(Vcl::FindClass("TKM2208"), nullptr);
}

TEST_F(Package, ItsResourceTableHoldsExactlyTheNineResourcesWithTheirTypes) {
  std::vector<std::string> listed;
  // Each resource becomes "type name size", with the number standing in for an empty name: icon
  // image 1 of 296 bytes reads "icon 1 296".
  for (const Vcl::TModuleResource& resource : Vcl::ListResources(FPackage.Module.Handle()))
    listed.push_back(Vcl::ResourceTypeName(resource.Type) + " " +
                     (resource.Name.empty() ? std::to_string(resource.Id) : resource.Name) + " " +
                     std::to_string(resource.Size));
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "bitmap REDBM 392", "bitmap TKM2208 392", "bitmap YELLOWBM 392", "icon 1 296", "icon 2 296",
                        "icon 3 296", "raw data DESCRIPTION 38", "raw data PACKAGEINFO 60",
                        "raw data PACKAGEOPTIONS 64", "group icon GREENIC 20", "group icon REDIC 20",
                        "group icon YELLOWIC 20"}));
  // Each group names its one image: red 1, yellow 2, green 3.
  const struct {
    const char* Group;
    int Image;
  } groups[] = {{"REDIC", 1}, {"YELLOWIC", 2}, {"GREENIC", 3}};
  for (const auto& group : groups) {
    SCOPED_TRACE(group.Group);
    // 14 is the resource type of a group icon, the one listed above as "group icon".
    auto bytes = Vcl::ResourceData(FPackage.Module.Handle(), group.Group, 14);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 20u);
    // The offsets follow from a 6-byte header and one 14-byte entry: the count is at 4, then
    // within the entry the width at 6, the colours at 8, the bits per pixel at 12 and the image
    // number at 18. The size check above keeps them all in range.
    EXPECT_EQ((*bytes)[4], 1) << "one image";
    EXPECT_EQ((*bytes)[6], 16) << "16 pixels across";
    EXPECT_EQ((*bytes)[8], 16) << "16 colours";
    EXPECT_EQ((*bytes)[12], 4) << "4 bits";
    EXPECT_EQ((*bytes)[18], group.Image) << "the image's number";
  }
}

// Two different failures: a library that loads but has no package information, and a path that
// does not load at all. The messages are compared in full, path included, so a change of wording
// must be made here too.
TEST(Packages, AModuleThatIsNotADesignerPackageIsRefused) {
  const auto refused = Vcl::LoadPackage(KM_DRIVER_LIBRARY_PATH);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.Error().Kind, Platform::TErrorKind::Refused);
  EXPECT_EQ(refused.Error().Message,
            std::string(KM_DRIVER_LIBRARY_PATH) + " is not a designer package: it holds no PACKAGEINFO resource");
  const auto missing = Vcl::LoadPackage("/nonexistent/libNothing.so");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.Error().Message, "/nonexistent/libNothing.so: the module does not load");
}

}  // namespace
