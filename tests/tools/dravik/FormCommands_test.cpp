// FormCommands_test.cpp - dravik's form, palette and resources subcommands end to end as a child.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DaemonHarness.h"

#ifndef DRAVIK_TOOL_PATH
#error "DRAVIK_TOOL_PATH must name the dravik tool"
#endif

namespace {

// Each test writes or names files in a temporary folder, starts the dravik tool on them and judges
// it by its exit code, its two output streams and the files it leaves. The device folder and the
// registry file are pointed into that same folder, and no test here starts a driver, so "no
// driver" is the expected state. Several tests chain runs: what one command stores is the input of
// the next, and the last text is compared with the first. The exit code is asserted before such a
// file is used, so that a failed run is reported with its own error text.
class FormCommands : public ::testing::Test {
protected:
  Testing::TProgramRun Run(const std::vector<std::string>& arguments) {
    return Testing::RunProgram(DRAVIK_TOOL_PATH, arguments,
                               {"DRAVIK_DEVICE_DIR=" + FFiles.Path() + "/devices",
                                "DRAVIK_REGISTRY=" + FFiles.Path() + "/registry.reg", "DRAVIK_SIMULATE",
                                "DRAVIK_SCENARIO"});
  }
  // Builds a path and creates nothing, so it also serves for outputs that are expected not to
  // exist.
  std::string File(const std::string& name) const { return FFiles.Path() + "/" + name; }

  // GoogleTest makes a new fixture object for each test, so names such as new.txt and out.txt are
  // reused between tests without meeting.
  Testing::TTempDir FFiles;
};

TEST_F(FormCommands, StoreWritesANewComponentOnANewFormThatLoadsAndStoresTheSame) {
  const auto store = Run({"form", "store", File("new.txt")});
  ASSERT_EQ(store.ExitCode, 0) << store.Err;
  EXPECT_EQ(store.Out, "stored " + File("new.txt") + "\n");
  EXPECT_EQ(store.Err, "") << "storing needs no driver, and says nothing of one";
  const std::string stored = Testing::ReadWholeFile(File("new.txt")).value_or("");
  // rfind with position 0 can match at the start alone, so this tests for a prefix, not for the
  // text somewhere in the file.
  EXPECT_EQ(stored.rfind("object Form1: TForm\n", 0), 0u) << stored;
  for (const char* line : {"  object KM22081: TKM2208\n", "    Active = False\n", "    SelectedCard = 0\n",
                           "    DigitalOut.Output16 = False\n"})
    EXPECT_NE(stored.find(line), std::string::npos) << line;
  EXPECT_EQ(stored.find("Visible"), std::string::npos);

  const auto load = Run({"form", "load", File("new.txt"), "--store", File("again.txt")});
  ASSERT_EQ(load.ExitCode, 0) << load.Err;
  EXPECT_EQ(load.Out, "loaded " + File("new.txt") + ": Form1 with 1 component\n"
                      "  KM22081: Active False, SelectedCard 0\n"
                      "stored " + File("again.txt") + "\n");
  // The second file comes from the loaded form, not from a copy of the first, so equality shows
  // that loading kept everything that storing writes.
  EXPECT_EQ(Testing::ReadWholeFile(File("again.txt")).value_or(""), stored);
}

TEST_F(FormCommands, ABadFormExitsWithOneAndItsPlace) {
  ASSERT_TRUE(Testing::WriteWholeFile(File("bad.txt"), "object Form1: TForm\n  object K: TKM2208\n    SelectedCard = x\n  end\nend\n"));
  const auto run = Run({"form", "load", File("bad.txt"), "--store", File("out.txt")});
  EXPECT_EQ(run.ExitCode, 1);
  // Checked before the driver is opened: the form's error alone, not after the missing driver's.
  EXPECT_EQ(run.Err, "dravik: " + File("bad.txt") +
                         ":3:20: expected an integer from -2147483648 to 2147483647 for \"SelectedCard\", found \"x\"\n");
  // No value means that there is no file to read: a form that fails to load must not get as far as
  // --store.
  EXPECT_FALSE(Testing::ReadWholeFile(File("out.txt")).has_value());
}

TEST_F(FormCommands, AHandlerNamedOnTheCommandLineBindsTheFormsEvent) {
  ASSERT_TRUE(Testing::WriteWholeFile(File("form.txt"), "object Main: TMainForm\n  object K: TKM2208\n"
                                                        "    OnActivate = KActivate\n  end\nend\n"));
  const auto without = Run({"form", "load", File("form.txt")});
  EXPECT_EQ(without.ExitCode, 1);
  EXPECT_NE(without.Err.find(":3:18: unknown handler \"KActivate\" of TMainForm; name it with --handler KActivate\n"),
            std::string::npos)
      << without.Err;
  const auto with = Run({"form", "load", File("form.txt"), "--handler", "KActivate", "--store", File("out.txt")});
  ASSERT_EQ(with.ExitCode, 0) << with.Err;
  EXPECT_NE(Testing::ReadWholeFile(File("out.txt")).value_or("").find("    OnActivate = KActivate\n"),
            std::string::npos);
}

// Every stored form of the tree, text to binary and back: the same text, with no handler named
// (a change of format needs none); the binary form loads.
TEST_F(FormCommands, ConvertGivesABinaryFormThatConvertsBackToTheSameText) {
  for (const std::string& path : {std::string(KM_SOURCE_DIR) + "/tools/dravik/demo/Card2.form",
                                 std::string(KM_SOURCE_DIR) + "/tests/windows/CardForm.txt"}) {
    SCOPED_TRACE(path);
    const std::string text = Testing::ReadWholeFile(path).value_or("");
    // An unreadable source becomes an empty string through value_or, so a wrong path stops the
    // test here, before the conversion is blamed.
    ASSERT_FALSE(text.empty());
    const auto binary = Run({"form", "convert", path, File("form.dfm")});
    ASSERT_EQ(binary.ExitCode, 0) << binary.Err;
    EXPECT_EQ(binary.Out, "converted " + path + " to " + File("form.dfm") + " (binary)\n");
    EXPECT_EQ(binary.Err, "") << "converting needs no driver, and says nothing of one";
    // The four bytes TPF0 are the signature that opens a binary form; they show that the output
    // really changed format, whatever its name.
    EXPECT_EQ(Testing::ReadWholeFile(File("form.dfm")).value_or("").substr(0, 4), "TPF0");
    const auto back = Run({"form", "convert", File("form.dfm"), File("back.txt"), "--to", "text"});
    ASSERT_EQ(back.ExitCode, 0) << back.Err;
    EXPECT_EQ(Testing::ReadWholeFile(File("back.txt")).value_or(""), text);
  }
  // The files above are ready-made; this round starts from a form the tool has just stored. The
  // load reads the binary file directly, and the text it stores must equal the text from before
  // the conversion.
  const auto store = Run({"form", "store", File("new.txt")});
  ASSERT_EQ(store.ExitCode, 0) << store.Err;
  ASSERT_EQ(Run({"form", "convert", File("new.txt"), File("new.dfm")}).ExitCode, 0);
  const auto load = Run({"form", "load", File("new.dfm"), "--store", File("again.txt")});
  ASSERT_EQ(load.ExitCode, 0) << load.Err;
  EXPECT_EQ(Testing::ReadWholeFile(File("again.txt")), Testing::ReadWholeFile(File("new.txt")));
}

// Any form the reader takes converts, classes and handlers unknown; one it does not take
// leaves OUT as it was.
TEST_F(FormCommands, ConvertTakesEveryFormThatReadsAndWritesNothingForOneThatDoesNot) {
  // The load command would need the classes and handlers of this form to be known. Here neither
  // conversion names any, and the text must still come back byte for byte.
  const std::string unknown = std::string(KM_SOURCE_DIR) + "/tests/windows/BadCardForm.txt";
  const auto converted = Run({"form", "convert", unknown, File("unknown.dfm")});
  ASSERT_EQ(converted.ExitCode, 0) << converted.Err;
  ASSERT_EQ(Run({"form", "convert", File("unknown.dfm"), File("unknown.txt")}).ExitCode, 0);
  EXPECT_EQ(Testing::ReadWholeFile(File("unknown.txt")), Testing::ReadWholeFile(unknown));

  struct TCase {
    const char* Name;
    std::string Bytes;
    // Compared as a prefix of what follows the input's name, so the text case fixes the place
    // alone and leaves the wording open, while the binary case spells out its message.
    std::string Error;  // after "dravik: IN"
  };
  // Text errors give line and column, binary ones a byte offset. The binary case adds up as 4 for
  // TPF0, 6 for TForm with its length byte, 6 for Form1, 5 for Left and 1 for the value's type,
  // which is 22, so the integer that should follow begins just where the data ends. The literal is
  // split before Form1 because F is a hex digit and would otherwise be read as part of the \x05
  // escape.
  const TCase cases[] = {
      {"text", "object Form1: TForm\n  Left = = 1\nend\n", ":2:10: "},
      {"binary cut within a value", std::string("TPF0\x05TForm\x05" "Form1\x04Left\x02", 22),
       ": offset 22: the form ends within an integer (1 bytes, 0 left)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(Testing::WriteWholeFile(File("bad.form"), c.Bytes));
    // The output is filled beforehand, so that a conversion which truncated or replaced it before
    // reading its whole input would show.
    ASSERT_TRUE(Testing::WriteWholeFile(File("out.form"), "what was there\n"));
    const auto run = Run({"form", "convert", File("bad.form"), File("out.form")});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Err.rfind("dravik: " + File("bad.form") + c.Error, 0), 0u) << run.Err;
    EXPECT_EQ(Testing::ReadWholeFile(File("out.form")).value_or(""), "what was there\n");
  }
  // The count comes after two good conversions and two failed ones in the same folder, so a .tmp
  // file left by any of them is found. The error_code overload keeps the iterator's constructor
  // from throwing.
  std::error_code ignored;
  std::size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FFiles.Path(), ignored))
    if (entry.path().extension() == ".tmp") ++left;
  EXPECT_EQ(left, 0u) << "a temporary file was left beside OUT";
}

// In a sticky folder anyone writes (as /tmp), a link that another user (nobody) made at the
// output's name, to a file of root's: convert writes nothing through it. So this runs as root.
TEST_F(FormCommands, ConvertWritesNothingThroughALinkAnotherUserPlanted) {
  // Giving the link to another user needs root, so an ordinary run reports this test as skipped,
  // not as passed.
  if (geteuid() != 0) GTEST_SKIP() << "planting a link of another user (nobody) needs the superuser";
  ASSERT_EQ(Run({"form", "store", File("new.txt")}).ExitCode, 0);
  const std::string secret = File("secret");
  ASSERT_TRUE(Testing::WriteWholeFile(secret, "root's own"));
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const std::string shared = File("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  // The mode given to mkdir is filtered by the umask, whereas chmod sets it exactly, and the
  // sticky bit and write permission for everyone are what this case depends on.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string planted = shared + "/out.form";
  ASSERT_EQ(symlink(secret.c_str(), planted.c_str()), 0);
  // lchown changes the owner of the link itself; chown would follow it and hand over the secret
  // file instead. 65534 is the customary uid of nobody, and the expected message repeats it.
  ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
  const auto run = Run({"form", "convert", File("new.txt"), planted});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Err, "dravik: " + planted + ": a symbolic link of another user (uid 65534) in the folder " + shared +
                         ", which is sticky: not followed, and nothing written through it\n");
  EXPECT_EQ(Testing::ReadWholeFile(secret), "root's own");
}

TEST_F(FormCommands, PaletteListsOneClassOnOnePage) {
  const auto run = Run({"palette"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // The whole output is compared, so a second class or page fails the test.
  EXPECT_EQ(run.Out, "Corvane: TKM2208\n");
  EXPECT_EQ(run.Err, "") << "the palette needs no driver, and says nothing of one";
}

TEST_F(FormCommands, AFormThatSetsActiveWithoutADriverExitsWithOneAndSaysWhichComponent) {
  ASSERT_TRUE(Testing::WriteWholeFile(File("active.txt"), "object Form1: TForm\n  object Card2: TKM2208\n"
                                                          "    active = true\n  end\nend\n"));
  // Loading itself succeeds: the form is listed with Active still False, and the exit code 1 tells
  // that the wish to activate was not met. The file writes the property and its value in lower
  // case, while the message gives them as Active = True.
  const auto run = Run({"form", "load", File("active.txt")});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Out, "loaded " + File("active.txt") + ": Form1 with 1 component\n  Card2: Active False, SelectedCard 0\n");
  // The reason after "no driver: " is left open, so the line about Card2 is searched for
  // separately behind it.
  EXPECT_EQ(run.Err.rfind("Could not open DRAVIK.VXD\ndravik: no driver: ", 0), 0u) << run.Err;
  EXPECT_NE(run.Err.find("\ndravik: Card2: Active = True reached no card: there is no driver\n"), std::string::npos)
      << run.Err;
}

TEST_F(FormCommands, ResourcesListsThePackagesResourcesAndDecodesItsInformation) {
  const auto run = Run({"resources"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // Each text is looked for on its own, so neither the order of the entries nor further lines
  // between them matter, but the column spacing within a line does.
  for (const char* line :
       {"  bitmap     TKM2208          392 bytes\n", "  icon       3                296 bytes\n",
        "  raw data   PACKAGEINFO       60 bytes\n", "  group icon YELLOWIC          20 bytes\n",
        "DESCRIPTION: \"Corvane Components\"\n", "PACKAGEINFO (60 bytes):\n  flags 0x40000002 (package, designer only)\n",
        "  contains Dravik (flags 0x10 (implicit), hash 0xB0)\n", "  alias DravikVxd=Dravik\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(run.Out.find(line), std::string::npos) << run.Out;
  }
  // A library without the PACKAGEINFO resource must be refused with a message, not listed as if it
  // were a package.
  const auto notAPackage = Run({"resources", "--package", KM_DRIVER_LIBRARY_PATH});
  EXPECT_EQ(notAPackage.ExitCode, 1);
  EXPECT_NE(notAPackage.Err.find("holds no PACKAGEINFO: it is not a package"), std::string::npos);
}

}  // namespace
