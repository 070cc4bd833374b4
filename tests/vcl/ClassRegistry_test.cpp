// ClassRegistry_test.cpp - the class registry and the palette.
// Finding classes, registrations reported, modules taken back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestClasses.h"
#include "vcl/ClassRegistry.h"

namespace {

using Testing::TTestForm;
using Testing::TTestGadget;
using Testing::TTestSettings;

// Keeps the order and the number of the errors, so that one comparison with a list checks the
// wording, the order and that nothing else was reported.
std::vector<std::string> Messages(const std::vector<Platform::TError>& errors) {
  std::vector<std::string> messages;
  for (const Platform::TError& error : errors) messages.push_back(error.Message);
  return messages;
}

// Each test leaves the registry as it found it: empty.
class ClassRegistry : public ::testing::Test {
protected:
  // The registry is reached through free functions and outlives each test, so leftovers would show
  // up in the next one. The three classes are taken out whether or not the test registered them; a
  // test that leaves some other class registered must add it to this list. Errors still waiting
  // are thrown away.
  void TearDown() override {
    for (const Vcl::TClassInfo* info : {&TTestGadget::ClassInfo, &TTestForm::ClassInfo, &Vcl::TForm::ClassInfo})
      Vcl::UnRegisterClass(*info);
    (void)Vcl::TakeRegistrationErrors();
    // Checked last, because a page goes away only with the last of its classes.
    EXPECT_TRUE(Vcl::PalettePages().empty());
  }
};

// Case is ignored but the name must be complete: "ttestgadget" is found, "TTestGadge" is not.
TEST_F(ClassRegistry, ARegisteredClassIsFoundByItsNameInAnyCase) {
  Vcl::RegisterClass(TTestGadget::ClassInfo);
  EXPECT_EQ(Vcl::FindClass("TTestGadget"), &TTestGadget::ClassInfo);
  EXPECT_EQ(Vcl::FindClass("ttestgadget"), &TTestGadget::ClassInfo);
  EXPECT_EQ(Vcl::FindClass("TTestGadge"), nullptr);
  EXPECT_TRUE(Vcl::TakeRegistrationErrors().empty());
  // Registering a class does not put it on the palette.
  EXPECT_TRUE(Vcl::PalettePages().empty());
}

// The gadget's table is the only one this test registers. A plain TControl gets nullptr and not
// the table of some related class, so callers must expect a null answer for an object whose own
// class is not registered.
TEST_F(ClassRegistry, AnObjectsTableIsThatOfItsOwnClassNotOfAnAncestor) {
  Vcl::RegisterClass(TTestGadget::ClassInfo);
  TTestGadget gadget(nullptr);
  Vcl::TControl control(nullptr);
  EXPECT_EQ(Vcl::FindClassOf(gadget), &TTestGadget::ClassInfo);
  EXPECT_EQ(Vcl::FindClassOf(control), nullptr);
}

// Three calls, two errors: the first registration stands, and both RegisterClass and
// RegisterComponents refuse the class after that.
TEST_F(ClassRegistry, RegisteringAClassTwiceIsReportedAndKeepsTheFirst) {
  Vcl::RegisterClass(TTestGadget::ClassInfo);
  Vcl::RegisterClass(TTestGadget::ClassInfo);
  Vcl::RegisterComponents("Test", {&TTestGadget::ClassInfo});
  EXPECT_EQ(Messages(Vcl::TakeRegistrationErrors()),
            (std::vector<std::string>{"class TTestGadget is registered already",
                                      "class TTestGadget is registered already"}));
  // Taking the errors also empties the list, so a second call finds nothing.
  EXPECT_TRUE(Vcl::TakeRegistrationErrors().empty());
  EXPECT_EQ(Vcl::FindClass("TTestGadget"), &TTestGadget::ClassInfo);
  // The page Test was named in a call whose only class was refused, so no empty page may appear.
  EXPECT_TRUE(Vcl::PalettePages().empty());
}

// The page names are chosen so that sorting them would fail the test: "Second" is registered first
// and must stay first.
TEST_F(ClassRegistry, ThePaletteKeepsPagesAndClassesInTheOrderOfRegistration) {
  Vcl::RegisterComponents("Second", {&TTestGadget::ClassInfo});
  Vcl::RegisterComponents("First", {&TTestForm::ClassInfo, &Vcl::TForm::ClassInfo});
  EXPECT_TRUE(Vcl::TakeRegistrationErrors().empty());
  const std::vector<Vcl::TPalettePage> pages = Vcl::PalettePages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].Name, "Second");
  EXPECT_EQ(pages[0].Classes, (std::vector<const Vcl::TClassInfo*>{&TTestGadget::ClassInfo}));
  EXPECT_EQ(pages[1].Name, "First");
  EXPECT_EQ(pages[1].Classes, (std::vector<const Vcl::TClassInfo*>{&TTestForm::ClassInfo, &Vcl::TForm::ClassInfo}));
  // Components on the palette are registered classes as well.
  EXPECT_EQ(Vcl::FindClass("TTestForm"), &TTestForm::ClassInfo);

  // The gadget was the only class of its page, so the page goes with it. PalettePages is asked
  // again below because the vector above is a copy from before the removal.
  Vcl::UnRegisterClass(TTestGadget::ClassInfo);
  ASSERT_EQ(Vcl::PalettePages().size(), 1u);
  EXPECT_EQ(Vcl::PalettePages()[0].Name, "First");
}

// One bad entry does not end the call: the class that is no component and the null pointer are
// each reported. A page without a name refuses the call as a whole, so TTestGadget, which is valid
// elsewhere, is not even registered as a class.
TEST_F(ClassRegistry, WhatCannotGoOnThePaletteIsReported) {
  Vcl::RegisterComponents("Test", {&TTestSettings::ClassInfo, nullptr});
  Vcl::RegisterComponents("", {&TTestGadget::ClassInfo});
  EXPECT_EQ(Messages(Vcl::TakeRegistrationErrors()),
            (std::vector<std::string>{"class TTestSettings is not a component and cannot go on page Test",
                                      "a null class is registered on page Test",
                                      "components are registered on a palette page without a name"}));
  EXPECT_EQ(Vcl::FindClass("TTestSettings"), nullptr);
  EXPECT_EQ(Vcl::FindClass("TTestGadget"), nullptr);
}

TEST_F(ClassRegistry, ATableThatFailsItsCheckIsNotRegistered) {
  // PropCount has to be the ancestor's count plus the table's own properties: 2 from TComponent
  // and an empty list make 2, not 5. The registry hands back the very address it was given, so a
  // table must outlive its registration; a local one will do here because it is refused.
  const Vcl::TClassInfo bad{"TBad", &Vcl::TComponent::ClassInfo, "Bad", 5, {}, {}, &typeid(int), nullptr};
  Vcl::RegisterClass(bad);
  EXPECT_EQ(Messages(Vcl::TakeRegistrationErrors()),
            (std::vector<std::string>{"class TBad is not registered: TBad: PropCount 5 is not 2 inherited and 0 own"}));
  EXPECT_EQ(Vcl::FindClass("TBad"), nullptr);
}

TEST_F(ClassRegistry, AModulesRegistrationsAreTakenBackTogether) {
  // Only the addresses of these two variables are used, as keys that tell one module from the
  // other.
  int host = 0;
  int package = 0;
  Vcl::RegisterClass(Vcl::TForm::ClassInfo);
  {
    // Registrations made while this object lives are booked to its module. TForm was registered
    // before it and so belongs to neither module.
    Vcl::TModuleRegistration registering(&package);
    Vcl::RegisterComponents("Package", {&TTestGadget::ClassInfo});
    {
      // The inner object takes over for its block: TTestForm is booked to the host although the
      // package's registration is still open.
      Vcl::TModuleRegistration nested(&host);
      Vcl::RegisterClass(TTestForm::ClassInfo);
    }
  }
  // Takes the gadget and its page, but leaves TTestForm, which was registered within the package's
  // scope under the other key.
  Vcl::UnRegisterModuleClasses(&package);
  EXPECT_EQ(Vcl::FindClass("TTestGadget"), nullptr);
  EXPECT_TRUE(Vcl::PalettePages().empty());
  EXPECT_EQ(Vcl::FindClass("TTestForm"), &TTestForm::ClassInfo);
  EXPECT_EQ(Vcl::FindClass("TForm"), &Vcl::TForm::ClassInfo);
  Vcl::UnRegisterModuleClasses(&host);
  EXPECT_EQ(Vcl::FindClass("TTestForm"), nullptr);
  // A class registered outside any module stays until it is removed by itself, which TearDown
  // does.
  EXPECT_EQ(Vcl::FindClass("TForm"), &Vcl::TForm::ClassInfo);
}

}  // namespace
