// UnitTable_test.cpp - the 25 units of a module that holds Dravik and KM2208, in their order.
// And their counters, as an application links them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BlockAccess.h"
#include "Dravik.h"
#include "DravikUnit.h"
#include "FakeDriver.h"
#include "UnitTable.h"
#include "vcl/ClassLibraryUnits.h"
#include "vcl/ClassRegistry.h"
#include "vcl/Forms.h"

namespace {

using Testing::TFakeDriver;

// Comparing the whole list of names catches a missing, an added and a moved unit alike, and it
// confirms the positions 5 and 24 that are used further down.
TEST(UnitTable, HoldsTheTwentyFiveUnitsInTheirOrder) {
  const Vcl::TUnitTable& table = Package::UnitTable();
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < table.Count; ++i) names.push_back(table.Units[i].Name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       // the class library's basic units
                       "System", "SysUtils", "TypInfo", "Classes", "Registry",
                       // the driver interface
                       "Dravik",
                       // graphics, form, menu, control and dialog units
                       "WinApi", "Graphics", "Bitmaps", "ClassRegistry", "FormText", "FormStreams", "Forms", "Menus",
                       "ActnList", "Controls", "CustomCtrls", "StdCtrls", "ExtCtrls", "ImgList", "Dialogs", "CommDlg",
                       "MsgBoxes", "Printers",
                       // the component, last
                       "KM2208"}));
  // Five basic units take the positions 0 to 4, so Dravik is at 5. The function addresses are
  // compared, which ties the entry to the real functions and not just to a name.
  EXPECT_EQ(table.Units[5].Initialization, &Dravik::InitializeUnit);
  EXPECT_EQ(table.Units[5].Finalization, &Dravik::FinalizeUnit);
  // Null is a valid entry for a unit without work; the counter test below runs the same table,
  // this entry included.
  EXPECT_EQ(table.Units[24].Initialization, nullptr) << "KM2208 has no work of its own";
  EXPECT_EQ(table.Units[24].Finalization, nullptr);
}

// What a module's Initialize and Finalize run (ModuleEntries.cpp).
void Initialize() { Vcl::InitializeUnits({Package::UnitTable().Units, Package::UnitTable().Count}); }
// Takes the same table as Initialize, so that each unit's end is counted against its own start.
void Finalize() { Vcl::FinalizeUnits({Package::UnitTable().Units, Package::UnitTable().Count}); }

// Runs the real table against a fake driver. The driver variables are global to the process, so
// they are reset both before and after each test.
class UnitCounters : public ::testing::Test {
protected:
  void SetUp() override {
    Testing::ResetDriverVariables();
    Fake.OpenableNames = {Dravik::PrimaryDeviceName};
    // The reply carries the block's address as a 32-bit word, which is why the block is a
    // TLowBlock; after the attach RTD must point to it.
    Fake.DefaultReply = {1, TFakeDriver::AddressWord(Block.Block()), true};
    Rtd::Signature(Block.Block()).Store(DRAVIK_SIGNATURE);
  }
  void TearDown() override { Testing::ResetDriverVariables(); }

  TFakeDriver Fake;
  Testing::TLowBlock Block;
};

TEST_F(UnitCounters, EachUnitsWorkTakesEffectOnceHoweverOftenTheModuleStartsAndEnds) {
  // TForm must be unknown at the start, or finding it after Initialize would prove nothing.
  EXPECT_EQ(Vcl::FindClass("TForm"), nullptr);
  Initialize();
  EXPECT_EQ(Fake.Opens.size(), 1u) << "Dravik opened the driver";
  EXPECT_EQ(RTD, Block.Block());
  EXPECT_EQ(Vcl::FindClass("TForm"), &Vcl::TForm::ClassInfo) << "Forms registered TForm";
  Initialize();
  EXPECT_EQ(Fake.Opens.size(), 1u) << "the second initialization does nothing";
  // Two calls to Initialize, yet one open and one request: only the Forms count has gone on to 2.
  EXPECT_EQ(Fake.Requests.size(), 1u) << "one attach";
  EXPECT_EQ(Vcl::FormsUnitCount(), 2);

  Finalize();
  EXPECT_TRUE(Fake.Closes.empty()) << "the first finalization matches the second initialization";
  EXPECT_EQ(Vcl::FindClass("TForm"), &Vcl::TForm::ClassInfo);
  Finalize();
  // The close comes with the second Finalize, when each of the two starts has been matched by an
  // end.
  EXPECT_EQ(Fake.Closes.size(), 1u) << "Dravik closed the driver";
  EXPECT_EQ(Vcl::FindClass("TForm"), nullptr) << "Forms took TForm back";
  EXPECT_EQ(Vcl::FormsUnitCount(), 0);
}

}  // namespace
