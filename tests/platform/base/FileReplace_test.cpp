// FileReplace_test.cpp - a file replaced whole: mode kept, links neither followed at the temporary name nor broken at the file, and failures that leave the old file.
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

TEST_F(FileReplace, AFailedCloseIsReportedAndTheOldFileStays) {
  Write(FFile, "old");
  Platform::Detail::SetReplaceCloseHook(&FailingClose);
  const Platform::TStatus replaced = Platform::ReplaceFileContents(FFile.string(), "new");
  Platform::Detail::SetReplaceCloseHook(nullptr);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.Error().Describe(), FFile.string() + ": cannot close the new file: Input/output error");
  EXPECT_EQ(Read(FFile), "old");
  EXPECT_TRUE(Others({"form.txt"}).empty());
}

#endif

}  // namespace
