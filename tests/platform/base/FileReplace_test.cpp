// FileReplace_test.cpp - a file replaced whole.
// Mode kept, links neither followed at the temporary name nor broken at the file, and failures that leave the
// old file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/base/FileReplace.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class FileReplace : public ::testing::Test {
protected:
  FileReplace() {
    std::random_device random;
    FFolder = fs::temp_directory_path() / ("km-replace-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(FFolder);
    FFile = FFolder / "form.txt";
  }
  ~FileReplace() override {
    std::error_code ignored;
    fs::permissions(FFolder, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(FFolder, ignored);
  }

  // The names in the folder, but the ones given.
  std::vector<std::string> Others(std::initializer_list<std::string> known) const {
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(FFolder)) {
      const std::string name = entry.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) others.push_back(name);
    }
    return others;
  }

  fs::path FFolder;
  fs::path FFile;
};

TEST_F(FileReplace, ReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(Platform::ReplaceFileContents(FFile.string(), "new file"));
  EXPECT_EQ(Read(FFile), "new file");
  Write(FFile, "old content, longer than the new");
  ASSERT_TRUE(Platform::ReplaceFileContents(FFile.string(), "new"));
  EXPECT_EQ(Read(FFile), "new");
  EXPECT_TRUE(Others({"form.txt"}).empty());

  fs::create_directory(FFolder / "folder");
  const Platform::TStatus folder = Platform::ReplaceFileContents((FFolder / "folder").string(), "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.Error().Describe(), (FFolder / "folder").string() + ": not a regular file, so not replaced");
}

#ifndef _WIN32

TEST_F(FileReplace, TheOldFilesModeIsKept) {
  Write(FFile, "old");
  fs::permissions(FFile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(Platform::ReplaceFileContents(FFile.string(), "new"));
  EXPECT_EQ(fs::status(FFile).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// The old writer's fixed temporary name, planted as a link to a file of somebody else's: the
// link is neither followed nor replaced.
TEST_F(FileReplace, ALinkAtATemporaryNameIsNotFollowed) {
  const fs::path victim = FFolder / "victim";
  Write(victim, "keep me");
  Write(FFile, "old");
  fs::create_symlink(victim, FFolder / "form.txt.tmp");
  fs::create_symlink(victim, FFolder / ".form.txt.tmp");
  ASSERT_TRUE(Platform::ReplaceFileContents(FFile.string(), "new"));
  EXPECT_EQ(Read(FFile), "new");
  EXPECT_EQ(Read(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(FFolder / "form.txt.tmp"));
}

TEST_F(FileReplace, ALinkAtTheFileStaysALinkAndTheFileItNamesIsReplaced) {
  const fs::path target = FFolder / "real.txt";
  Write(target, "old");
  fs::create_symlink("real.txt", FFile);
  ASSERT_TRUE(Platform::ReplaceFileContents(FFile.string(), "new"));
  EXPECT_TRUE(fs::is_symlink(FFile));
  EXPECT_EQ(Read(target), "new");
}

TEST_F(FileReplace, AReadOnlyFolderIsReportedAndTheOldFileStays) {
  if (geteuid() == 0) GTEST_SKIP() << "the superuser writes into read-only folders";
  Write(FFile, "old");
  fs::permissions(FFolder, fs::perms::owner_read | fs::perms::owner_exec);
  const Platform::TStatus replaced = Platform::ReplaceFileContents(FFile.string(), "new");
  fs::permissions(FFolder, fs::perms::owner_all);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.Error().Describe(),
            FFile.string() + ": cannot create a temporary file beside it: Permission denied");
  EXPECT_EQ(Read(FFile), "old");
}

// A full disk, as a file-size limit makes one for a child process: the write fails, the old
// file stays, and no temporary file is left.
TEST_F(FileReplace, AFullDiskIsReportedAndTheOldFileStays) {
  Write(FFile, "old");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    const Platform::TStatus replaced = Platform::ReplaceFileContents(FFile.string(), std::string(4096, 'x'));
    const bool reported =
        !replaced && replaced.Error().Message.rfind("cannot write the new file: File too large", 0) == 0;
    _exit(reported ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(FFile), "old");
  EXPECT_TRUE(Others({"form.txt"}).empty());
}

int FailingClose(int fd) {
  close(fd);
  errno = EIO;
  return -1;
}

int FailingFlush(int) {
  errno = EIO;
  return -1;
}

// Each call that ends a replacement, made to fail: before the rename the old file stays and no
// temporary file is left; after it (the folder's flush) the new file is in place, and the
// failure is still reported, since a crash may undo the rename.
TEST_F(FileReplace, AFailedCloseOrFlushIsReported) {
  struct TCase {
    const char* Name;
    Platform::Detail::TReplaceHooks Hooks;
    const char* Error;
    const char* Left;
  };
  const TCase cases[] = {
      {"close", {&FailingClose, nullptr, nullptr}, "cannot close the new file: Input/output error", "old"},
      {"file flush", {nullptr, &FailingFlush, nullptr}, "cannot flush the new file to disk: Input/output error", "old"},
      {"folder flush", {nullptr, nullptr, &FailingFlush}, nullptr, "new"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    Write(FFile, "old");
    Platform::Detail::SetReplaceHooks(test.Hooks);
    const Platform::TStatus replaced = Platform::ReplaceFileContents(FFile.string(), "new");
    Platform::Detail::SetReplaceHooks({});
    ASSERT_FALSE(replaced);
    const std::string expected =
        test.Error != nullptr ? std::string(test.Error)
                              : "the new file is in place, but a crash may still undo it: cannot flush the folder " +
                                    FFolder.string() + ": Input/output error";
    EXPECT_EQ(replaced.Error().Describe(), FFile.string() + ": " + expected);
    EXPECT_EQ(Read(FFile), test.Left);
    EXPECT_TRUE(Others({"form.txt"}).empty());
  }
}

// A link whose file is not there yet: the file is made where it points, and the link stays;
// into a folder that does not exist, the save is refused and the link left as it is.
TEST_F(FileReplace, ADanglingLinkStaysALinkAndItsFileIsMade) {
  fs::create_symlink("made.txt", FFile);
  ASSERT_TRUE(Platform::ReplaceFileContents(FFile.string(), "new"));
  EXPECT_TRUE(fs::is_symlink(FFile));
  EXPECT_EQ(Read(FFolder / "made.txt"), "new");

  const fs::path nowhere = FFolder / "missing" / "made.txt";
  const fs::path other = FFolder / "other.txt";
  fs::create_symlink(nowhere, other);
  const Platform::TStatus refused = Platform::ReplaceFileContents(other.string(), "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.Error().Describe(), other.string() + ": a symbolic link to " + nowhere.string() +
                                            ", whose folder does not exist; the link is left as it is");
  EXPECT_TRUE(fs::is_symlink(other));
  EXPECT_FALSE(fs::exists(FFolder / "missing"));
}

// A link that another user planted in a folder where others may write (sticky, as /tmp, or
// not) is never followed: the file it names keeps its content. The same link in a folder that
// only its owner writes is followed. The planting user is nobody, so this runs as root.
TEST_F(FileReplace, ALinkOfAnotherUserIsFollowedOnlyInAFolderOnlyItsOwnerWrites) {
  if (geteuid() != 0) GTEST_SKIP() << "planting a link of another user (nobody) needs the superuser";
  const uid_t nobody = 65534;
  const fs::path secret = FFolder / "secret";
  Write(secret, "root's own");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path shared = FFolder / "shared";
  fs::create_directory(shared);
  const fs::path planted = shared / "out.form";
  fs::create_symlink(secret, planted);
  ASSERT_EQ(lchown(planted.c_str(), nobody, nobody), 0);
  for (const fs::perms mode : {fs::perms::all | fs::perms::sticky_bit, fs::perms::all,
                               fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read}) {
    SCOPED_TRACE(static_cast<int>(mode));
    fs::permissions(shared, mode);
    const Platform::TStatus replaced = Platform::ReplaceFileContents(planted.string(), "the form");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.Error().Kind, Platform::TErrorKind::Refused);
    EXPECT_NE(replaced.Error().Message.find("a symbolic link of another user (uid 65534)"), std::string::npos)
        << replaced.Error().Describe();
    EXPECT_EQ(Read(secret), "root's own");
    EXPECT_TRUE(fs::is_symlink(planted));
  }
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(Platform::ReplaceFileContents(planted.string(), "the form"));
  EXPECT_EQ(Read(secret), "the form");
  EXPECT_TRUE(fs::is_symlink(planted));
}

#endif

}  // namespace
