// Designer_test.cpp - the designer host end to end as a child.
// A package loaded, started, registered, a form loaded and stored, the package ended; refusals and bad forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DaemonHarness.h"

#ifndef DESIGNER_PATH
#error "DESIGNER_PATH must name the designer host"
#endif

namespace {

using Testing::TTempDir;

// The form carries values that the tests follow through a load: output 3 is given as 12.5 and is
// expected back as 10.0, and OnActivate is bound only after Active has been set.
const char* const Form =
    "object Form1: TForm1\n"
    "  object KM22081: TKM2208\n"
    "    Active = True\n"
    "    SelectedCard = 2\n"
    "    AnalogOut.Output03 = 12.5\n"
    "    DigitalOut.Output16 = True\n"
    "    OnActivate = KM22081Activate\n"
    "  end\n"
    "end\n";

class Designer : public ::testing::Test {
protected:
  // The flag decides whether the child gets DRAVIK_SIMULATE=1 or just the bare name with no value.
  // The device directory and registry paths lie in the test's own folder.
  Testing::TProgramRun Run(const std::vector<std::string>& arguments, bool driver) {
    std::vector<std::string> environment{"DRAVIK_DEVICE_DIR=" + FFiles.Path() + "/devices",
                                         "DRAVIK_REGISTRY=" + FFiles.Path() + "/registry.reg", "DRAVIK_SCENARIO"};
    environment.push_back(driver ? "DRAVIK_SIMULATE=1" : "DRAVIK_SIMULATE");
    return Testing::RunProgram(DESIGNER_PATH, arguments, environment);
  }
  // This only joins the path; a test that needs the file must write it first.
  std::string File(const std::string& name) const { return FFiles.Path() + "/" + name; }

  // GoogleTest builds a new fixture for each test, so no test sees the files of another.
  TTempDir FFiles;
};

TEST_F(Designer, LoadsThePackageRegistersListsThePaletteLoadsAndStoresAFormAndUnloads) {
  ASSERT_TRUE(Testing::WriteWholeFile(File("form.txt"), Form));
  const auto run = Run({KM_PACKAGE_PATH, "--form", File("form.txt"), "--store", File("stored.txt"), "--handler",
                        "KM22081Activate"},
                       true);
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // The whole output is compared, so the order counts too: the form is stored before the package
  // is reported unloaded. The path macros are string literals, joined to their neighbours at
  // compile time.
  EXPECT_EQ(run.Out, "package: " KM_PACKAGE_PATH "\n"
                     "description: Corvane Components\n"
                     "flags: 0x40000002 (package, designer only)\n"
                     "requires: VclRt\n"
                     "contains: Corvane 0x03 (main, package), Dravik 0x10 (implicit), DllInit 0x00, KM2208 0x00\n"
                     "units: 25, System first, KM2208 last\n"
                     "palette:\n"
                     "  Corvane: TKM2208 (bitmap 24 x 24)\n"
                     "form: " + File("form.txt") + ": Form1 with 1 component\n"
                     "stored: " + File("stored.txt") + "\n"
                     "unloaded\n");
  // A file that was not written becomes an empty string here, so each search below fails with its
  // own trace.
  const std::string stored = Testing::ReadWholeFile(File("stored.txt")).value_or("");
  // With the driver the component came up active; loading called no handler.
  for (const char* line : {"object Form1: TForm1\n", "  object KM22081: TKM2208\n", "    Active = True\n",
                           "    SelectedCard = 2\n", "    AnalogOut.Output03 = 10.0\n", "    DigitalOut.Output16 = True\n",
                           "    OnActivate = KM22081Activate\n"}) {
    SCOPED_TRACE(line);
    // Each line is searched for on its own, so their order in the stored file is not checked.
    EXPECT_NE(stored.find(line), std::string::npos) << stored;
  }
  EXPECT_EQ(run.Out.find("called by"), std::string::npos);
}

TEST_F(Designer, WithoutTheDriverTheFormComesBackInactive) {
  ASSERT_TRUE(Testing::WriteWholeFile(File("form.txt"), Form));
  const auto run = Run({KM_PACKAGE_PATH, "--form", File("form.txt"), "--handler", "KM22081Activate"}, false);
  // A driver that cannot be opened does not fail the run: the exit code stays 0, the message goes
  // to the error output, and Active = True from the form comes back as False while SelectedCard
  // keeps its 2.
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(run.Err.find("Could not open DRAVIK.VXD"), std::string::npos);
  // Both properties are in one search string, so they must stand on adjoining lines. No --store is
  // given, and the form's text is looked for in the standard output.
  EXPECT_NE(run.Out.find("    Active = False\n    SelectedCard = 2\n"), std::string::npos) << run.Out;
}

TEST_F(Designer, ABadFormIsReportedWithItsPlaceAndChangesNothing) {
  // NoSuch stands on the fourth line after four blanks, which gives the place 4:5 expected below.
  // The form's class is TForm here, not TForm1, and the second run depends on that.
  ASSERT_TRUE(Testing::WriteWholeFile(File("form.txt"), "object Form1: TForm\n  object KM22081: TKM2208\n"
                                                        "    Active = True\n    NoSuch = 1\n  end\nend\n"));
  // The driver is on because the error output is compared whole; without it the message about
  // DRAVIK.VXD could join the one expected.
  const auto run = Run({KM_PACKAGE_PATH, "--form", File("form.txt")}, true);
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Err, "designer: " + File("form.txt") + ":4:5: unknown property \"NoSuch\" of TKM2208\n");
  EXPECT_NE(run.Out.find("unloaded\n"), std::string::npos) << "the package is still ended and unloaded";

  // The file still holds NoSuch, but with --handler the error looked for is about the form's
  // class: a plain TForm cannot take the handler.
  const auto unknownHandler = Run({KM_PACKAGE_PATH, "--form", File("form.txt"), "--handler", "Other"}, false);
  EXPECT_EQ(unknownHandler.ExitCode, 1);
  EXPECT_NE(unknownHandler.Err.find("the form's class TForm is the class library's"), std::string::npos)
      << unknownHandler.Err;
}

TEST_F(Designer, AModuleThatIsNotADesignerPackageIsRefused) {
  // The driver library stands in for a package. The empty output expected below means that it is
  // refused before even the "package:" line is printed.
  const auto run = Run({KM_DRIVER_LIBRARY_PATH}, true);
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Err, "designer: " KM_DRIVER_LIBRARY_PATH " is not a designer package: it holds no PACKAGEINFO resource\n");
  EXPECT_EQ(run.Out, "");
}

TEST_F(Designer, BadArgumentsExitWithTwo) {
  // The four lists are no arguments at all, --form with neither value nor package, --store without
  // --form, and an unknown option. Bad usage gives 2, while a package or form that is refused
  // gives 1.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"--form"}, {KM_PACKAGE_PATH, "--store", "x"}, {KM_PACKAGE_PATH, "--nope"}}) {
    EXPECT_EQ(Run(arguments, false).ExitCode, 2);
  }
}

}  // namespace
