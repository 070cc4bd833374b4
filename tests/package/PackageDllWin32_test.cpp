// PackageDllWin32_test.cpp - Corvane.dll as the designer finds it.
// Its resource directory read with the Win32 calls, and its package information.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "vcl/Packages.h"

namespace {

// Loaded as data only: its directory is read, none of its code runs.
class PackageDll : public ::testing::Test {
protected:
  void SetUp() override {
    FModule = ::LoadLibraryExA("Corvane.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(FModule, nullptr) << "LoadLibraryExA(\"Corvane.dll\") failed, error " << ::GetLastError();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when the assertion in SetUp fails, so the module can still be
    // null here.
    if (FModule != nullptr) ::FreeLibrary(FModule);
  }
  HMODULE FModule = nullptr;
};

std::string NameOf(const char* name) {
  // Win32 passes a resource type or name either as text or as a 16-bit number held in the pointer
  // itself. A number must not be dereferenced: type 2 arrives as the pointer value 2 and becomes
  // "#2".
  return IS_INTRESOURCE(name) ? "#" + std::to_string(reinterpret_cast<std::uintptr_t>(name)) : std::string(name);
}

BOOL CALLBACK OnName(HMODULE, LPCSTR type, LPSTR name, LONG_PTR parameter) {
  // The parameter carries the address of the test's vector through both enumerations, so each name
  // lands in the same list, in the order found.
  reinterpret_cast<std::vector<std::string>*>(parameter)->push_back(NameOf(type) + " " + NameOf(name));
  // FALSE would end the enumeration early and leave the later names out of the list.
  return TRUE;
}

BOOL CALLBACK OnType(HMODULE module, LPSTR type, LONG_PTR parameter) {
  ::EnumResourceNamesA(module, type, &OnName, parameter);
  // Goes on to the next type whatever the inner enumeration returned; a name that was not listed
  // shows up when the test compares the whole list.
  return TRUE;
}

TEST_F(PackageDll, ItsResourceDirectoryHoldsExactlyTheNineResourcesWithTheirTypes) {
  std::vector<std::string> found;
  ASSERT_TRUE(::EnumResourceTypesA(FModule, &OnType, reinterpret_cast<LONG_PTR>(&found)));
  // #2 bitmap, #3 icon image, #10 raw data, #14 group icon: named ones in order, then numbers.
  EXPECT_EQ(found, (std::vector<std::string>{"#2 REDBM", "#2 TKM2208", "#2 YELLOWBM", "#3 #1", "#3 #2", "#3 #3",
                                             "#10 DESCRIPTION", "#10 PACKAGEINFO", "#10 PACKAGEOPTIONS",
                                             "#14 GREENIC", "#14 REDIC", "#14 YELLOWIC"}));
}

TEST_F(PackageDll, FindResourceAndLoadResourceGiveThePackagesData) {
  HRSRC found = ::FindResourceA(FModule, "PACKAGEINFO", RT_RCDATA);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(::SizeofResource(FModule, found), 60u);
  // The pointer leads into the mapped module: nothing is freed here, and it stays valid until
  // TearDown frees the library.
  const auto* bytes = static_cast<const std::uint8_t*>(::LockResource(::LoadResource(FModule, found)));
  ASSERT_NE(bytes, nullptr);
  const auto info = Vcl::DecodePackageInfo({bytes, 60});
  ASSERT_TRUE(info) << info.Error().Message;
  EXPECT_EQ(info->Flags, 0x40000002u);
  ASSERT_EQ(info->Contains.size(), 4u);
  EXPECT_EQ(info->Contains[0].Name, "Corvane");
  EXPECT_EQ(info->Contains[3].Name, "KM2208");

  // Each icon group names its one image by number: red 1, yellow 2, green 3.
  const std::pair<const char*, int> groups[] = {{"REDIC", 1}, {"YELLOWIC", 2}, {"GREENIC", 3}};
  for (const auto& [group, image] : groups) {
    SCOPED_TRACE(group);
    HRSRC entry = ::FindResourceA(FModule, group, RT_GROUP_ICON);
    ASSERT_NE(entry, nullptr);
    const auto* directory = static_cast<const std::uint8_t*>(::LockResource(::LoadResource(FModule, entry)));
    // A 6-byte header and one 14-byte entry make 20 bytes. The image count begins at offset 4 and
    // the image number at 6 + 12 = 18; the low byte is enough for the numbers 1 to 3.
    ASSERT_EQ(::SizeofResource(FModule, entry), 20u);
    EXPECT_EQ(directory[4], 1) << "one image";
    EXPECT_EQ(directory[18], image);
    // The number in the group is only a reference, so the icon image it names must exist as a
    // resource of its own.
    EXPECT_NE(::FindResourceA(FModule, MAKEINTRESOURCEA(image), RT_ICON), nullptr);
  }
}

TEST(PackageDllLoading, TheHostTakesThePackageAndRefusesTheDriverLibrary) {
  // This test stays outside the fixture because it calls an exported function, which a module
  // mapped as data cannot offer.
  auto package = Vcl::LoadPackage("Corvane.dll");
  ASSERT_TRUE(package) << package.Error().Describe();
  EXPECT_EQ(package->Description, "Corvane Components");
  ASSERT_NE(package->GetUnitTable, nullptr);
  EXPECT_EQ(package->GetUnitTable()->Count, 25u);
  // Loading ran no unit work: the driver was not opened.
  const auto* handle = reinterpret_cast<const std::uint32_t*>(::GetProcAddress(package->Module.Handle(), "hDravikVxd"));
  // The export is a variable, so GetProcAddress gives its address, which is read and not called.
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(*handle, 0u);
  const auto refused = Vcl::LoadPackage("Dravik.dll");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.Error().Message, "Dravik.dll is not a designer package: it holds no PACKAGEINFO resource");
}

}  // namespace
