// RegistryPosix_test.cpp - the POSIX registry file.
// Where it lives, what a save keeps, and saves that are killed or race.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PrivateRegistry.h"
#include "platform/registry/RegEdit4.h"
#include "vcl/Registry.h"
#include "platform/registry/RegistryFilePosix.h"

namespace {

namespace R = Platform::RegEdit4;
using Platform::TRootKey;
using Testing::ReadWholeFile;
using Testing::TScopedEnvironment;
using Testing::WriteWholeFile;

// The key path as the registry calls take it, without the root key, which is passed separately.
const std::string KeyPath = "SOFTWARE\\Corvane\\DRAVIK";
// The same key as it stands between brackets in the file, with its root key spelled out. It must
// name the key that KeyPath opens, or lookups in the parsed file would miss.
const std::string Section = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK";
// What the file holds right after a key is created in it: the header line, a blank line, the empty
// section and a blank line, with CRLF line ends.
const std::string CreatedText = "REGEDIT4\r\n\r\n[" + Section + "]\r\n\r\n";

// Suite and test name joined by a dot, such as "RegistryFile.OpeningAndReadingWriteNothing".
// googletest has a current test only while one runs, which includes the fixture's constructor.
std::string TestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Every test has a registry file of its own in the executable's private folder.
class RegistryFile : public ::testing::Test {
protected:
  // Each member is built from the one before it. Only the folder is made here; the registry file
  // is not, so a test starts without one unless it calls Put or saves.
  RegistryFile()
      : Folder(Testing::PrivateDirectory() + "/" + TestName()),
        File(Folder + "/registry.reg"),
        Environment("DRAVIK_REGISTRY", File.c_str()) {
    mkdir(Folder.c_str(), 0700);
  }

  // A missing file reads as "<no file>", so a comparison fails with a readable text instead of an
  // exception.
  std::string Text() const { return ReadWholeFile(File).value_or("<no file>"); }
  // A failed assertion here returns from Put only: the test is marked as failed, but its next line
  // still runs.
  void Put(const std::string& text) const { ASSERT_TRUE(WriteWholeFile(File, text)); }

  // Writes binary values into the key with one session, the way the store does; false when the
  // key could not be opened or the change could not be written.
  static bool Save(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& values) {
    // Goes straight to the operations table instead of through Vcl::TRegistry, so a child process
    // can call it and report the result as a plain bool.
    const Platform::TRegistryOps& ops = Platform::SystemRegistryOps();
    Platform::TKeyHandle key = 0;
    // The true asks for the key to be created when it is missing, so Save also works when there is
    // no file yet.
    if (!ops.OpenKey(TRootKey::LocalMachine, KeyPath.c_str(), true, &key)) return false;
    // These calls only collect changes. The results are not looked at, since the file is written
    // at the close.
    for (const auto& [name, data] : values)
      ops.SetValue(key, name.c_str(), Platform::RegBinary, data.data(), static_cast<std::uint32_t>(data.size()));
    // Here the collected values reach the file, so this result tells whether the save took place.
    return ops.CloseKey(key);
  }

  // Lists everything in the folder, hidden names included, in whatever order the system returns
  // it. A folder that cannot be opened gives an empty list.
  std::vector<std::string> FolderNames() const {
    std::vector<std::string> names;
    if (DIR* directory = opendir(Folder.c_str())) {
      // The name is copied into a string at once, because the next readdir may overwrite the
      // entry.
      while (const dirent* item = readdir(directory))
        if (std::string(item->d_name) != "." && std::string(item->d_name) != "..") names.push_back(item->d_name);
      closedir(directory);
    }
    return names;
  }

  // Picks names by their ending alone, so files that belong to no registry save are found too. The
  // order is that of FolderNames.
  std::vector<std::string> TemporaryFiles() const {
    std::vector<std::string> found;
    for (const std::string& name : FolderNames())
      if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") found.push_back(name);
    return found;
  }

  // Folder, File and Environment must stay declared in this order: members are initialised as
  // declared, and each one uses the one before.
  const std::string Folder;
  const std::string File;
  TScopedEnvironment Environment;
};

TEST_F(RegistryFile, ThePathFollowsTheEnvironment) {
  // With HOME unset, the expected path comes from the password entry of the effective user.
  struct passwd* entry = getpwuid(geteuid());
  // Both the entry and its folder may be null, and a std::string must not be made from a null
  // pointer.
  const std::string passwdHome = entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
  // In the three variables nullptr stands for unset and "" for set but empty; the cases check that
  // both lead to the next choice.
  struct TCase {
    const char* Registry;
    const char* ConfigHome;
    const char* Home;
    std::string Expected;
  };
  // The order of choice is DRAVIK_REGISTRY, then XDG_CONFIG_HOME, then HOME, then the password
  // entry. A relative XDG_CONFIG_HOME is passed over, so "relative/config" with home "/h" gives
  // "/h/.config/dravik/registry.reg". With no home at all the path is empty.
  const TCase cases[] = {
      {"/a/settings.reg", "/x", "/h", "/a/settings.reg"},
      {"", "/x", "/h", "/x/dravik/registry.reg"},
      {nullptr, "/x", "/h", "/x/dravik/registry.reg"},
      {nullptr, "relative/config", "/h", "/h/.config/dravik/registry.reg"},
      {nullptr, "", "/h", "/h/.config/dravik/registry.reg"},
      {nullptr, nullptr, "/h", "/h/.config/dravik/registry.reg"},
      {nullptr, nullptr, nullptr, passwdHome.empty() ? "" : passwdHome + "/.config/dravik/registry.reg"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expected);
    // These three hide the values in force outside the loop, the fixture's own DRAVIK_REGISTRY
    // among them, for one case at a time.
    TScopedEnvironment registry("DRAVIK_REGISTRY", c.Registry);
    TScopedEnvironment config("XDG_CONFIG_HOME", c.ConfigHome);
    TScopedEnvironment home("HOME", c.Home);
    EXPECT_EQ(Platform::Posix::RegistryFilePath(), c.Expected);
  }
}

TEST_F(RegistryFile, TheFirstOpeningCreatesTheFileAndItsFolders) {
  // This folder does not exist yet, so creating the key has to make two levels, "config" and
  // "dravik" below it.
  const std::string config = Folder + "/config";
  // The fixture's variable has to be out of the way, or it would win over XDG_CONFIG_HOME.
  TScopedEnvironment registry("DRAVIK_REGISTRY", nullptr);
  TScopedEnvironment xdg("XDG_CONFIG_HOME", config.c_str());
  const std::string path = config + "/dravik/registry.reg";

  Vcl::TRegistry reader;
  reader.SetRootKey(TRootKey::LocalMachine);
  // Opening without the wish to create fails and leaves no file behind.
  EXPECT_FALSE(reader.OpenKey(KeyPath, false));
  EXPECT_FALSE(ReadWholeFile(path).has_value());

  Vcl::TRegistry creator;
  creator.SetRootKey(TRootKey::LocalMachine);
  EXPECT_TRUE(creator.OpenKey(KeyPath, true));
  // The creator still has the key open here, so the file is written by the opening itself and not
  // by the close.
  EXPECT_EQ(ReadWholeFile(path).value_or("<no file>"), CreatedText);
  struct stat info{};
  ASSERT_EQ(stat((config + "/dravik").c_str(), &info), 0);
  // The folder made for the file is open to its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(RegistryFile, ChangesReachTheFileAtCloseInTheOrderMade) {
  Vcl::TRegistry registry;
  registry.SetRootKey(TRootKey::LocalMachine);
  ASSERT_TRUE(registry.OpenKey(KeyPath, true));
  const unsigned char b[1] = {0xB}, a[2] = {0xA, 0xA}, c[1] = {0xC};
  registry.WriteBinaryData("B", b, 1);
  registry.WriteBinaryData("A", a, 2);
  registry.WriteBinaryData("C", c, 1);
  registry.WriteBinaryData("b", c, 1);  // the same value as "B": replaced where it stands
  // Four writes have been made, yet the file still shows only what the opening created.
  EXPECT_EQ(Text(), CreatedText);
  registry.CloseKey();
  // "B" was written first and then replaced through "b". It keeps the first place but takes the
  // new spelling and data, so the order is b, A, C with 0c in the first line.
  EXPECT_EQ(Text(), "REGEDIT4\r\n\r\n[" + Section + "]\r\n\"b\"=hex:0c\r\n\"A\"=hex:0a,0a\r\n\"C\"=hex:0c\r\n\r\n");
  EXPECT_TRUE(TemporaryFiles().empty());
}

TEST_F(RegistryFile, EveryOtherKeyValueAndLineSurvivesASave) {
  // Mixes what a save could easily damage: LF line ends, comments, other value types, a value
  // continued on a second line, a section that deletes a key, a subkey of our key, and a last line
  // without a line end.
  const std::string before =
      "REGEDIT4\n"
      "; settings moved from the lab machine\n"
      "\n"
      "[HKEY_CURRENT_USER\\Software\\Corvane]\n"
      "\"Window\"=hex:01,02\n"
      "\n"
      "[" + Section + "]\n"
      "\"Foreign\"=\"keep \\\"me\\\"\"\n"
      "\"Output0\"  =  hex: 01 ,\\\n"
      "      00\n"
      "@=dword:00000007\n"
      "; after our values\n"
      "\n"
      "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK\\Sub]\n"
      "\"Deep\"=hex(7):61,00,00";
  Put(before);
  // One value is already there and one is new, so both replacing and adding are covered.
  ASSERT_TRUE(Save({{"Output0", {0x34, 0x12}}, {"DACrange3", std::vector<std::uint8_t>(16, 2)}}));
  // Only the written value changes its form: the two lines of "Output0" become one, with 0x34,
  // 0x12 as 34,12. The new value goes after the last value of its section, before the comment that
  // follows. The line ends stay LF, and none is added at the end.
  EXPECT_EQ(Text(),
            "REGEDIT4\n"
            "; settings moved from the lab machine\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Corvane]\n"
            "\"Window\"=hex:01,02\n"
            "\n"
            "[" + Section + "]\n"
            "\"Foreign\"=\"keep \\\"me\\\"\"\n"
            "\"Output0\"=hex:34,12\n"
            "@=dword:00000007\n"
            "\"DACrange3\"=hex:02,02,02,02,02,02,02,02,02,02,02,02,02,02,02,02\n"
            "; after our values\n"
            "\n"
            "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK\\Sub]\n"
            "\"Deep\"=hex(7):61,00,00");
}

TEST_F(RegistryFile, OpeningAndReadingWriteNothing) {
  Put("REGEDIT4\n[" + Section + "]\n\"Output0\"=hex:01,00\n");
  struct stat before{};
  ASSERT_EQ(stat(File.c_str(), &before), 0);
  {
    // The inner block closes the key through the destructor, so the file is examined after the
    // whole session and not in the middle of it.
    Vcl::TRegistry registry;
    registry.SetRootKey(TRootKey::LocalMachine);
    // Opened with creation allowed. As the key exists, this must not count as a change.
    ASSERT_TRUE(registry.OpenKey(KeyPath, true));
    unsigned char word[2];
    EXPECT_EQ(registry.ReadBinaryData("Output0", word, 2), 2);
  }
  struct stat after{};
  ASSERT_EQ(stat(File.c_str(), &after), 0);
  // A save puts a new file in place of the old one, which would normally show as another inode
  // number.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"registry.reg"});  // not even a lock file
}

TEST_F(RegistryFile, AFileThatCannotBeParsedIsNeverWritten) {
  // Line and Column are where the parser has to report the error, both counted from 1.
  struct TCase {
    const char* Name;
    std::string Text;
    int Line;
    int Column;
  };
  // In the first case the wrong character is the g: "Output0" with its quotes takes columns 1 to
  // 9, = is 10, hex: is 11 to 14, 0 is 15 and g is 16. In the last case our key and value are well
  // formed, yet the bad line after them makes the whole file refused.
  const TCase cases[] = {
      {"bad hex byte", "REGEDIT4\n[" + Section + "]\n\"Output0\"=hex:0g\n", 3, 16},
      {"another format", "Windows Registry Editor Version 6.00\r\n\r\n[" + Section + "]\r\n", 1, 1},
      {"empty", "", 1, 1},
      {"bad line after our key", "REGEDIT4\n[" + Section + "]\n\"Output0\"=hex:01,00\n}\n", 4, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Put(c.Text);
    Vcl::TRegistry registry;
    registry.SetRootKey(TRootKey::LocalMachine);
    EXPECT_FALSE(registry.OpenKey(KeyPath, false));
    EXPECT_FALSE(registry.OpenKey(KeyPath, true));
    // Another key is refused as well, because the file as a whole cannot be read.
    EXPECT_FALSE(registry.OpenKey("SOFTWARE\\Elsewhere", true));
    // No key is open after the refusals above, so the write has nowhere to go.
    EXPECT_FALSE(registry.WriteBinaryData("Output0", "\1\2", 2));
    EXPECT_FALSE(registry.DeleteKey(KeyPath));
    EXPECT_FALSE(Save({{"Output0", {1, 2}}}));
    // Compared as text after every attempt: not even the empty file is filled with a header.
    EXPECT_EQ(Text(), c.Text);
    const Platform::TStatus checked = Platform::Posix::CheckRegistryFile();
    ASSERT_FALSE(checked);
    // Refers into checked, which has to live as long as error is used.
    const R::TError& error = checked.Error();
    EXPECT_EQ(error.File, File);
    EXPECT_EQ(error.Line, c.Line);
    EXPECT_EQ(error.Column, c.Column);
    // rfind with position 0 matches at the start only, so the description must begin with the file
    // and the line.
    EXPECT_EQ(error.Describe().rfind(File + ":" + std::to_string(c.Line) + ":", 0), 0u) << error.Describe();
  }
  ASSERT_EQ(unlink(File.c_str()), 0);
  EXPECT_TRUE(Platform::Posix::CheckRegistryFile());  // a missing file is no error
}

// The registry editor's export, version 5 in UTF-16LE: read, and saved back in its own version
// and encoding with its other lines kept.
TEST_F(RegistryFile, AVersion5FileInUtf16IsReadAndSavedInItsOwnEncoding) {
  // Builds the file's bytes by hand: the byte order mark FF FE, then the low byte of each unit
  // before the high one. So "[" becomes 5B 00 and U+00E9 becomes E9 00.
  const auto wide = [](const std::u16string& text) {
    std::string bytes = "\xFF\xFE";
    for (const char16_t unit : text) {
      bytes.push_back(static_cast<char>(unit & 0xFF));
      bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
  };
  const std::u16string section = u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK]\r\n";
  Put(wide(u"Windows Registry Editor Version 5.00\r\n\r\n" + section +
           u"; edited with regedit\r\n\"Output0\"=hex:07,08\r\n\"Caption\"=\"\u00E9t\u00E9\"\r\n\r\n"));
  Vcl::TRegistry registry;
  registry.SetRootKey(TRootKey::LocalMachine);
  ASSERT_TRUE(registry.OpenKey(KeyPath, false));
  std::uint8_t data[2] = {};
  EXPECT_EQ(registry.ReadBinaryData("Output0", data, 2), 2);
  EXPECT_EQ(data[0], 7);
  registry.CloseKey();
  // The same file is now written in a second session, with one value replaced and one added.
  ASSERT_TRUE(Save({{"Output0", {1, 2}}, {"Output1", {3}}}));
  // "Output1" follows "Caption", the last value of the section, and comes before the blank line.
  // The accented letters show that text nobody wrote to passes through unchanged.
  EXPECT_EQ(Text(), wide(u"Windows Registry Editor Version 5.00\r\n\r\n" + section +
                         u"; edited with regedit\r\n\"Output0\"=hex:01,02\r\n\"Caption\"=\"\u00E9t\u00E9\"\r\n"
                         u"\"Output1\"=hex:03\r\n\r\n"));
  EXPECT_TRUE(Platform::Posix::CheckRegistryFile());
}

TEST_F(RegistryFile, SomethingElseInTheFilesPlaceIsNeverReplaced) {
  // A folder takes the registry file's place, so the path exists but cannot be read as a file.
  ASSERT_EQ(mkdir(File.c_str(), 0700), 0);
  Vcl::TRegistry registry;
  registry.SetRootKey(TRootKey::LocalMachine);
  EXPECT_FALSE(registry.OpenKey(KeyPath, true));
  struct stat info{};
  // lstat looks at the path itself, which must still be the folder.
  ASSERT_EQ(lstat(File.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  const Platform::TStatus checked = Platform::Posix::CheckRegistryFile();
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.Error().Message.find("not a regular file"), std::string::npos);
  rmdir(File.c_str());
}

TEST_F(RegistryFile, KeysOpenAtTheSameTimeKeepEachOthersChanges) {
  Vcl::TRegistry first, second, other;
  for (Vcl::TRegistry* registry : {&first, &second, &other}) registry->SetRootKey(TRootKey::LocalMachine);
  // This opening creates the file; the second one finds the key there, and the third adds a
  // section at the end.
  ASSERT_TRUE(first.OpenKey(KeyPath, true));
  ASSERT_TRUE(second.OpenKey(KeyPath, true));
  ASSERT_TRUE(other.OpenKey("SOFTWARE\\Other", true));
  const unsigned char one = 1, two = 2, three = 3;
  first.WriteBinaryData("First", &one, 1);
  second.WriteBinaryData("Second", &two, 1);
  other.WriteBinaryData("Other", &three, 1);
  // A change made to the file meanwhile by someone else stays too.
  Put(Text() + "\"Edited\"=hex:04\r\n");
  // Each close has to put its own changes into the file as it is now. Writing back what was read
  // at the opening would lose the values of the others and the line added above.
  first.CloseKey();
  other.CloseKey();
  second.CloseKey();
  // Parsed instead of compared as text, since only the presence of the values matters and not
  // their order.
  const R::TDocument document = R::Parse(Text()).Value();
  // "Edited" is looked up under Other: it was appended to the end of the file, where that section
  // was the last one, and the blank line in between does not end a section.
  for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
           {Section, "First"}, {Section, "Second"}, {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Other", "Other"},
           {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Other", "Edited"}}) {
    SCOPED_TRACE(name);
    EXPECT_NE(R::FindValue(document, key, name), nullptr);
  }
}

TEST_F(RegistryFile, AFileSpoiledWhileTheKeyIsOpenIsLeftAsItIs) {
  Vcl::TRegistry registry;
  registry.SetRootKey(TRootKey::LocalMachine);
  ASSERT_TRUE(registry.OpenKey(KeyPath, true));
  const unsigned char one = 1;
  registry.WriteBinaryData("First", &one, 1);
  // The added line is no valid entry, so the file can no longer be parsed when the key is closed.
  const std::string spoiled = Text() + "garbage\r\n";
  Put(spoiled);
  // The pending value is given up here, as merging it would need a file that can be read.
  registry.CloseKey();
  EXPECT_EQ(Text(), spoiled);
}

TEST_F(RegistryFile, ASymbolicLinkStaysALinkAndItsTargetIsReplaced) {
  const std::string target = Folder + "/kept-elsewhere.reg";
  ASSERT_TRUE(WriteWholeFile(target, "REGEDIT4\n"));
  ASSERT_EQ(symlink(target.c_str(), File.c_str()), 0);
  ASSERT_TRUE(Save({{"Output0", {0x34, 0x12}}}));
  struct stat info{};
  // lstat and not stat, which would follow the link and describe the target.
  ASSERT_EQ(lstat(File.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  // The target existed with LF line ends, so the new section is written with LF too.
  EXPECT_EQ(ReadWholeFile(target).value_or(""), "REGEDIT4\n\n[" + Section + "]\n\"Output0\"=hex:34,12\n\n");
}

TEST_F(RegistryFile, ADanglingLinkStaysALinkAndTheFileItNamesIsCreated) {
  // Relative to the link's folder, as a link is read, and through a second link.
  ASSERT_EQ(symlink("second-link.reg", File.c_str()), 0);
  ASSERT_EQ(symlink("made-here.reg", (Folder + "/second-link.reg").c_str()), 0);
  ASSERT_TRUE(Save({{"Output0", {0x34, 0x12}}}));
  // Neither of the two links may be replaced by a regular file on the way to the last name.
  for (const std::string& link : {File, Folder + "/second-link.reg"}) {
    SCOPED_TRACE(link);
    struct stat info{};
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
  }
  // The file is new, so it gets CRLF line ends, unlike an existing file, which keeps its own.
  EXPECT_EQ(ReadWholeFile(Folder + "/made-here.reg").value_or("<no file>"),
            "REGEDIT4\r\n\r\n[" + Section + "]\r\n\"Output0\"=hex:34,12\r\n\r\n");
}

TEST_F(RegistryFile, ALinkToAFolderThatIsMissingRefusesTheSave) {
  const std::string target = Folder + "/missing/registry.reg";
  ASSERT_EQ(symlink(target.c_str(), File.c_str()), 0);
  // A missing folder is made for a path from the configuration, but not for one that a link names,
  // so the save fails.
  EXPECT_FALSE(Save({{"Output0", {1, 0}}}));
  struct stat info{};
  ASSERT_EQ(lstat(File.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
  // A result other than 0 means that nothing exists at this name.
  EXPECT_NE(lstat((Folder + "/missing").c_str(), &info), 0) << "a folder was made for the link";
}

// A link that another user (nobody) planted in a sticky folder where the registry file is to
// be, to a file of root's: the key cannot be opened, nothing is written through the link, and
// the reason is the link's. So this runs as root.
TEST_F(RegistryFile, ALinkPlantedByAnotherUserInAStickyFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "planting a link of another user (nobody) needs the superuser";
  const std::string secret = Folder + "/secret";
  ASSERT_TRUE(WriteWholeFile(secret, "root's own"));
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const std::string shared = Folder + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  // Set apart from mkdir, because the umask would take bits away there. 01777 lets everybody
  // create files, and the sticky bit keeps users from removing those of others.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string planted = shared + "/registry.reg";
  ASSERT_EQ(symlink(secret.c_str(), planted.c_str()), 0);
  // lchown changes the owner of the link itself; chown would follow it and give away the secret
  // file.
  ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
  const TScopedEnvironment there("DRAVIK_REGISTRY", planted.c_str());
  EXPECT_FALSE(Save({{"Output0", {1, 0}}}));
  // Save reports only false, so the lock is asked for directly to learn the reason.
  const auto lock = Platform::Posix::TRegistryFileLock::Acquire();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.Error().Kind, Platform::TErrorKind::Refused);
  EXPECT_EQ(lock.Error().Describe(), planted + ": a symbolic link of another user (uid 65534) in the folder " + shared +
                                         ", which is sticky: not followed, and nothing written through it");
  // An unreadable file gives an empty optional, which does not equal the text, so a removed secret
  // would fail here too.
  EXPECT_EQ(ReadWholeFile(secret), "root's own");
  struct stat info{};
  ASSERT_EQ(lstat(planted.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST_F(RegistryFile, PermissionsAreKeptAndANewFileFollowsTheUmask) {
  // A new file asks for 0666, and 0666 without the bits of 027 is 0640.
  const mode_t old = umask(027);
  ASSERT_TRUE(Save({{"Output0", {1, 0}}}));
  struct stat info{};
  ASSERT_EQ(stat(File.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // The umask belongs to the whole process, so it is put back before the second half.
  umask(old);
  // With the old umask of 022 a new file would get 0644, so 0604 after the save shows that the
  // mode was carried over from the replaced file.
  ASSERT_EQ(chmod(File.c_str(), 0604), 0);
  ASSERT_TRUE(Save({{"Output0", {2, 0}}}));
  ASSERT_EQ(stat(File.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0604u);
}

TEST_F(RegistryFile, TemporaryFilesLeftByAKilledWriterAreRemoved) {
  // Only the first name is a leftover of this registry file: its name, two numbers and .tmp. The
  // others have a letter for a number, belong to another file, or have one number only, and must
  // stay.
  const std::vector<std::string> names = {".registry.reg.123.4.tmp", ".registry.reg.x.4.tmp", ".other.reg.1.2.tmp",
                                          ".registry.reg.12.tmp"};
  for (const std::string& name : names) ASSERT_TRUE(WriteWholeFile(Folder + "/" + name, "left over"));
  ASSERT_TRUE(Save({{"Output0", {1, 0}}}));
  // Sorted because a folder is read in no particular order.
  std::vector<std::string> left = TemporaryFiles();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".other.reg.1.2.tmp", ".registry.reg.12.tmp", ".registry.reg.x.4.tmp"}));
}

TEST_F(RegistryFile, AFolderThatCannotBeWrittenLosesTheChangeAndKeepsTheFile) {
  if (geteuid() == 0) GTEST_SKIP() << "the superuser writes any folder";
  Put("REGEDIT4\n[" + Section + "]\n");
  // 0500 still allows listing and reading, but no file can be created or renamed in the folder.
  ASSERT_EQ(chmod(Folder.c_str(), 0500), 0);
  EXPECT_FALSE(Save({{"Output0", {1, 0}}}));
  // The rights are given back before the checks, so a failure below does not leave a locked
  // folder.
  chmod(Folder.c_str(), 0700);
  EXPECT_EQ(Text(), "REGEDIT4\n[" + Section + "]\n");
}

TEST_F(RegistryFile, AKeyThatCannotBeCreatedCannotBeOpened) {
  // Nobody, not even the superuser, can make a file in /proc.
  TScopedEnvironment registry("DRAVIK_REGISTRY", "/proc/dravik-registry-test.reg");
  Vcl::TRegistry creator;
  creator.SetRootKey(TRootKey::LocalMachine);
  EXPECT_FALSE(creator.OpenKey(KeyPath, true));
  // A failed opening leaves no key behind that later writes could go to.
  EXPECT_FALSE(creator.HasCurrentKey());
}

// Child processes: started by fork, given a deadline, and killed at the end whatever happens.
class TChild {
public:
  explicit TChild(const std::function<int()>& body) {
    // A failed fork leaves -1 here, which Started reports as false.
    FPid = fork();
    // _exit ends the child without running the destructors, exit handlers and stream flushes it
    // inherited, so it cannot act as a second copy of the test program.
    if (FPid == 0) _exit(body());
  }
  ~TChild() {
    // A child that was already waited for is left alone, as its number may belong to another
    // process by then.
    if (FPid > 0 && !FReaped) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }
  bool Started() const { return FPid > 0; }
  // Sends the signal only; Wait still has to collect the child. Call it only when Started is true,
  // because kill with -1 addresses every process it may signal.
  void Kill() { kill(FPid, SIGKILL); }
  // The exit status, or -1 when it had to be killed at the deadline or died of a signal.
  int Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // With WNOHANG the call returns 0 while the child is still running, which keeps the loop
    // polling until the deadline.
    while (waitpid(FPid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(FPid, SIGKILL);
        // Waits without WNOHANG, since SIGKILL cannot be ignored and the child has to be
        // collected.
        waitpid(FPid, &status, 0);
        FReaped = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FReaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t FPid = -1;
  bool FReaped = false;
};

// 100 values of 256 bytes are 25,600 bytes, or about 76,800 characters as hex text.
constexpr int ValueCount = 100;
constexpr std::size_t ValueSize = 256;

// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal + std::string.
std::string ValueName(int i) {
  std::string name = "V";
  // Adding 100 and dropping the first digit pads to two digits: 7 gives 107 and then V07. This
  // holds for 0 to 99; 100 would give V00 again, so ValueCount must not grow past 100.
  name += std::to_string(100 + i).substr(1);
  return name;
}

// A generation's values: every byte of every value says the generation.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> Generation(std::uint32_t generation) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> values;
  for (int i = 0; i < ValueCount; ++i) {
    std::vector<std::uint8_t> data(ValueSize);
    // Repeats the four bytes of the number, lowest first: generation 258 (0x0102) fills a value
    // with 02 01 00 00 over and over.
    for (std::size_t k = 0; k < ValueSize; ++k) data[k] = static_cast<std::uint8_t>(generation >> (8 * (k % 4)));
    values.emplace_back(ValueName(i), data);
  }
  return values;
}

// The generation that the file holds whole; fails the test when it holds a mix or cannot be read.
std::uint32_t WholeGeneration(const std::string& text, const std::string& foreign) {
  const Platform::TResult<R::TDocument> parsed = R::Parse(text);
  EXPECT_TRUE(parsed) << parsed.Error().Describe();
  // The expectation above does not leave the function, so it has to return by itself before the
  // missing document is used.
  if (!parsed) return 0;
  // The foreign lines come first in the file and must still do so, byte for byte.
  EXPECT_EQ(text.substr(0, foreign.size()), foreign);
  const R::TEntry* first = R::FindValue(parsed.Value(), Section, ValueName(0));
  EXPECT_NE(first, nullptr);
  if (first == nullptr || first->Data.size() != ValueSize) return 0;
  // Puts the number together again from the first four bytes. The highest one is made unsigned
  // before the shift, as 24 bits could push it into the sign of an int.
  const std::uint32_t generation = first->Data[0] | (first->Data[1] << 8) | (first->Data[2] << 16) |
                                   (static_cast<std::uint32_t>(first->Data[3]) << 24);
  // The first value says which generation to expect, and all the values are then held against it,
  // so a single value from another save is noticed.
  const auto expected = Generation(generation);
  for (int i = 0; i < ValueCount; ++i) {
    const R::TEntry* value = R::FindValue(parsed.Value(), Section, ValueName(i));
    EXPECT_TRUE(value != nullptr && value->Data == expected[static_cast<std::size_t>(i)].second)
        << ValueName(i) << " is not of generation " << generation;
  }
  return generation;
}

TEST_F(RegistryFile, ASaveKilledAtAnyMomentLeavesTheOldFileOrTheNewOneWhole) {
  const std::string foreign = "REGEDIT4\n; keep\n[HKEY_CURRENT_USER\\Software\\Else]\n\"x\"=\"y\"\n";
  Put(foreign);
  // Kills land anywhere within about three saves, however fast this build saves.
  const auto started = std::chrono::steady_clock::now();
  // The first save adds the values and the second replaces them. Their average time sets the range
  // for the kills.
  ASSERT_TRUE(Save(Generation(0)));
  ASSERT_TRUE(Save(Generation(0)));
  const auto saveTime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started) / 2;
  // In microseconds and at least 1000: saves of 400 give a window of 1200, while saves of 200
  // would give 600 and are raised to 1000.
  const auto window = static_cast<std::uint32_t>(std::max<std::int64_t>(3 * saveTime.count(), 1000));
  // The fixed seed gives the same delays relative to the window in each run, though where a kill
  // lands still depends on timing.
  std::mt19937 random(4);
  std::uint32_t seen = 0;
  int rounds = 0;
  for (; rounds < 30; ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    TChild saver([&] {
      // Counts up from the last generation seen, so a higher number means a later save. The loop
      // ends only when a save fails, and then with status 1.
      for (std::uint32_t generation = seen + 1;; ++generation)
        if (!Save(Generation(generation))) return 1;
    });
    ASSERT_TRUE(saver.Started());
    std::this_thread::sleep_for(std::chrono::microseconds(random() % window));
    saver.Kill();
    // -1 means that the child died of the signal; 1 would mean that a save had failed before the
    // kill.
    EXPECT_EQ(saver.Wait(std::chrono::seconds(10)), -1);
    const std::uint32_t generation = WholeGeneration(Text(), foreign);
    EXPECT_GE(generation, seen);  // never an older file than one already seen
    seen = generation;
    // A kill may leave one temporary file; the next save removes it.
    EXPECT_LE(TemporaryFiles().size(), 1u);
  }
  // Without this the test could pass although each child was killed before its first save was
  // done.
  EXPECT_GT(seen, 0u) << "no save completed in " << rounds << " rounds";
  // Made by the test's own process, it also shows that killed writers do not block later saves.
  ASSERT_TRUE(Save(Generation(seen + 1)));
  EXPECT_TRUE(TemporaryFiles().empty());
}

TEST_F(RegistryFile, ProcessesSavingAtOnceDoNotMixTheirChanges) {
  constexpr int Children = 4;
  constexpr int Saves = 40;
  // Held by pointer so that no TChild is copied or moved: the destructor of a copy would kill the
  // running child.
  std::vector<std::unique_ptr<TChild>> children;
  for (int child = 0; child < Children; ++child) {
    children.push_back(std::make_unique<TChild>([child] {
      for (int save = 0; save < Saves; ++save) {
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> values;
        // A value of the child's own, which no other child writes. It counts the saves from 0 to
        // 39.
        values.emplace_back("Child" + std::to_string(child), std::vector<std::uint8_t>{static_cast<std::uint8_t>(save)});
        // Twenty values that all children write, each marked with the child and its save, so a mix
        // of two saves can be told apart.
        for (int i = 0; i < 20; ++i)
          values.emplace_back("Shared" + std::to_string(i),
                              std::vector<std::uint8_t>{static_cast<std::uint8_t>(child), static_cast<std::uint8_t>(save)});
        if (!Save(values)) return 1;
      }
      return 0;
    }));
    ASSERT_TRUE(children.back()->Started());
  }
  // Status 0 means that all 40 saves of the child succeeded, even while three others competed for
  // the file.
  for (auto& child : children) EXPECT_EQ(child->Wait(std::chrono::seconds(120)), 0);

  const Platform::TResult<R::TDocument> parsed = R::Parse(Text());
  ASSERT_TRUE(parsed) << parsed.Error().Describe();
  for (int child = 0; child < Children; ++child) {
    // No child's last save was lost to another's.
    const R::TEntry* last = R::FindValue(parsed.Value(), Section, "Child" + std::to_string(child));
    ASSERT_NE(last, nullptr);
    // The last save has number 39. A lower one would mean that another child had written back an
    // older state.
    EXPECT_EQ(last->Data, std::vector<std::uint8_t>{Saves - 1});
  }
  // The shared values all come from one save.
  const R::TEntry* first = R::FindValue(parsed.Value(), Section, "Shared0");
  ASSERT_NE(first, nullptr);
  // If child 2 saved last, each of them holds 2 and 39; it does not matter which child it was, as
  // long as all twenty agree.
  for (int i = 1; i < 20; ++i) {
    const R::TEntry* value = R::FindValue(parsed.Value(), Section, "Shared" + std::to_string(i));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->Data, first->Data) << "Shared" << i;
  }
}

}  // namespace
