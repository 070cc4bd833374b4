// Register_test.cpp - unit KM2208's registration.
// One class on one page, and a second registration reported.
#include <gtest/gtest.h>

#include "KM2208.h"
#include "Register.h"
#include "vcl/ClassRegistry.h"

namespace {

// The palette, the class table and the error list outlive a single test, so teardown unregisters
// the class and drains the errors. Without that, the first test's demand for an empty palette and
// the second test's count of exactly one error would depend on which test ran before.
class Registration : public ::testing::Test {
protected:
  void TearDown() override {
    Vcl::UnRegisterClass(KM2208::TKM2208::ClassInfo);
    (void)Vcl::TakeRegistrationErrors();
  }
};

TEST_F(Registration, OffersExactlyOneClassOnExactlyOnePage) {
  ASSERT_TRUE(Vcl::PalettePages().empty());
  Register();
  EXPECT_TRUE(Vcl::TakeRegistrationErrors().empty());
  const std::vector<Vcl::TPalettePage> pages = Vcl::PalettePages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].Name, "Corvane");
  EXPECT_EQ(pages[0].Classes, std::vector<const Vcl::TClassInfo*>{&KM2208::TKM2208::ClassInfo});
  // Nothing else is registered: the channel sets are not components.
  EXPECT_EQ(Vcl::FindClass("TKM2208"), &KM2208::TKM2208::ClassInfo);
  EXPECT_EQ(Vcl::FindClass("TAnalogOut"), nullptr);
  EXPECT_EQ(Vcl::FindClass("TDigitalOut"), nullptr);
}

TEST_F(Registration, ASecondRegisterIsReportedAndChangesNothing) {
  Register();
  Register();
  const std::vector<Platform::TError> errors = Vcl::TakeRegistrationErrors();
  // A wrong count must end the test here, because errors[0] on the next line would index past the
  // end of an empty vector.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Message, "class TKM2208 is registered already");
  ASSERT_EQ(Vcl::PalettePages().size(), 1u);
  EXPECT_EQ(Vcl::PalettePages()[0].Classes.size(), 1u);
}

}  // namespace
