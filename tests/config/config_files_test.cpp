/*
 * Exercises the configuration file functions on real files, giving each test a folder of its own
 * and pointing HOME at it, so that the application data folder derived from HOME lands inside. A
 * test arranges files with put(), calls a function, then checks the error text through error_of()
 * or the stored bytes through get(). The order of steps within a test matters, because later
 * checks build on what earlier ones left on disk. HOME belongs to the whole process, so a test
 * that changes it affects the calls that follow until it is set again.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/config/app_data_paths.h"
#include "commands/config/config_files.h"

namespace quelvarin::config {
namespace {

namespace fs = std::filesystem;

class ConfigFiles : public testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps apart test programs that run at the same time and tests
    // within one program.
    root_ =
        fs::temp_directory_path() / ("config-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed before TearDown may have left a folder under a reused process id; its
    // files would upset the checks on existence and entry counts.
    fs::remove_all(root_);
    fs::create_directories(root_);
    setenv("HOME", root_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Built from root_ and not from HOME, so it keeps naming this folder after a test has pointed
  // HOME elsewhere.
  fs::path data() const { return root_ / "Library" / "Application Support" / "quelvarin"; }
  fs::path running() const { return data() / "running-config.json"; }
  static void put(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  // A file that cannot be opened reads as an empty string, so comparing with "" does not prove
  // that the file exists.
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Turns either outcome into one string, so an unexpected success shows up as "<success>" in the
  // failure message instead of reading an error that is not there.
  static std::string error_of(const auto& result) {
    return result ? std::string("<success>") : result.error();
  }

  fs::path root_;
};

TEST_F(ConfigFiles, ReadConfig) {
  put(root_ / "ok.json", "{\"名\": 1}\n");
  put(root_ / "empty.json", "");
  // The byte 0xFF cannot occur in UTF-8, so this file fails on its encoding although it can be
  // read.
  put(root_ / "bad.json", "{\"a\": \"\xFF\"}");
  fs::create_directory(root_ / "folder");
  EXPECT_EQ(read_config((root_ / "ok.json").string()).value(), "{\"名\": 1}\n");
  // An empty file is a valid result with empty text, not an error.
  EXPECT_EQ(read_config((root_ / "empty.json").string()).value(), "");

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {(root_ / "missing.json").string(),
       "Failed to read config: No such file or directory (os error 2)"},
      {(root_ / "folder").string(), "Failed to read config: Is a directory (os error 21)"},
      {(root_ / "bad.json").string(), "Failed to read config: stream did not contain valid UTF-8"},
      // A NUL would otherwise cut the path short and read ok.json.
      {(root_ / "ok.json").string() + std::string(1, '\0') + "x",
       "Failed to read config: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_config(c.path)), c.error) << c.path;
}

TEST_F(ConfigFiles, WriteConfigReplacesWholeFileAndCreatesNoFolder) {
  fs::path file = root_ / "profile.json";
  // The old text has 25 bytes and the new one 3, so a write that failed to truncate would leave a
  // visible tail.
  put(file, "a much longer old content");
  chmod(file.c_str(), 0600);
  ASSERT_TRUE(write_config(file.string(), "新"));
  EXPECT_EQ(get(file), "新");
  // The mode 0600 set above must survive the replacement; a file newly made with default
  // permissions would usually be readable by others.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), {}), 1);  // no temporary left

  ASSERT_TRUE(write_config((root_ / "new.json").string(), ""));
  EXPECT_TRUE(fs::is_regular_file(root_ / "new.json"));

  EXPECT_EQ(error_of(write_config((root_ / "no" / "x.json").string(), "{}")),
            "Failed to write config: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(root_ / "no"));
  // Here the target itself is an existing folder, which gives a different system error from the
  // missing parent above.
  EXPECT_EQ(error_of(write_config(root_.string(), "{}")),
            "Failed to write config: Is a directory (os error 21)");
}

TEST_F(ConfigFiles, DeleteFile) {
  put(root_ / "gone.json", "x");
  EXPECT_TRUE(delete_file((root_ / "gone.json").string()));
  EXPECT_FALSE(fs::exists(root_ / "gone.json"));
  // Deleting a file that was never there counts as success, so a repeated delete does no harm.
  EXPECT_TRUE(delete_file((root_ / "never.json").string()));
  fs::create_directory(root_ / "folder");
  EXPECT_EQ(error_of(delete_file((root_ / "folder").string())),
            "Failed to delete file: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(root_ / "folder"));
}

TEST_F(ConfigFiles, DataFolderPathsAreCreatedOnDemand) {
  // Asking for the path creates the folder around it but not the file itself.
  EXPECT_EQ(get_running_config_path().value(), running().string());
  EXPECT_TRUE(fs::is_directory(data()));
  EXPECT_FALSE(fs::exists(running()));

  EXPECT_EQ(get_remote_config_dir().value(), (data() / "Remote Config").string());
  // Works because the folder is still empty; the next call has to create it again by itself.
  fs::remove(data() / "Remote Config");
  EXPECT_EQ(get_remote_config_path("cfg_1700000000000_ab12cd").value(),
            (data() / "Remote Config" / "cfg_1700000000000_ab12cd.json").string());
  EXPECT_TRUE(fs::is_directory(data() / "Remote Config"));
  // Covers the accepted alphabet: upper and lower case letters, digits, hyphen and underscore.
  EXPECT_EQ(get_remote_config_path("A-z_09").value(),
            (data() / "Remote Config" / "A-z_09.json").string());
}

TEST_F(ConfigFiles, RemoteConfigPathRefusesIdsThatAreNoPlainName) {
  // The last entry is given its length of 5 explicitly, since a plain literal would end at the NUL
  // and become the acceptable id "cfg".
  const std::string ids[] = {"",       "../running-config",
                             "a/b",    "..",
                             ".",      "cfg 1",
                             "cfg.1",  "cfg\\1",
                             "cfg\n",  "конфиг",
                             "/etc/x", std::string("cfg\0x", 5)};
  for (const auto& id : ids) {
    auto path = get_remote_config_path(id);
    ASSERT_FALSE(path) << id;
    EXPECT_TRUE(path.error().starts_with("Invalid profile id: ")) << path.error();
  }
  // Refused before any path is formed: not even the folder is made.
  EXPECT_FALSE(fs::exists(data() / "Remote Config"));
}

TEST_F(ConfigFiles, PlainFileWhereAFolderIsExpected) {
  // The status query succeeds on a file, so the path is answered; writing into it fails.
  fs::create_directories(data());
  put(data() / "Remote Config", "");
  auto path = get_remote_config_path("cfg");
  ASSERT_TRUE(path);
  EXPECT_EQ(error_of(write_config(*path, "{}")),
            "Failed to write config: Not a directory (os error 20)");

  // HOME itself a file: the data folder cannot be created.
  put(root_ / "home-file", "");
  // From here on the three calls fail while creating folders, and the messages tell which folder
  // was being created.
  setenv("HOME", (root_ / "home-file").c_str(), 1);
  EXPECT_EQ(error_of(get_running_config_path()),
            "Failed to create app data dir: Not a directory (os error 20)");
  EXPECT_EQ(error_of(get_remote_config_dir()),
            "Failed to create remote config dir: Not a directory (os error 20)");
  // The source exists and can be read, so the error must come from the data folder.
  EXPECT_EQ(error_of(copy_to_running_config((root_ / "home-file").string())),
            "Failed to create app data dir: Not a directory (os error 20)");
}

TEST_F(ConfigFiles, PathTextsReplaceInvalidUtf8) {
  // The escape ends after FF because "o" is no hex digit. In the answer this one byte becomes
  // U+FFFD, encoded as EF BF BD.
  fs::path home = root_ / "h\xFFome";
  fs::create_directory(home);
  setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(get_running_config_path().value(),
            (root_ / "h\xEF\xBF\xBDome/Library/Application Support/quelvarin/running-config.json")
                .string());
}

TEST_F(ConfigFiles, CopyToRunningConfigWritesOnlyWhenContentDiffers) {
  fs::path profile = root_ / "profile.json";
  put(profile, "{}");
  // Neither the data folder nor the running configuration exists yet.
  EXPECT_EQ(copy_to_running_config(profile.string()).value(), running().string());
  EXPECT_EQ(get(running()), "{}");

  // Equal digests: not written, modification time and inode unchanged.
  timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
  // Sets a time far in the past, so any rewrite would move it to the present; the inode comparison
  // also catches a replacement by rename.
  utimensat(AT_FDCWD, running().c_str(), old_times, 0);
  struct stat before {};
  stat(running().c_str(), &before);
  ASSERT_TRUE(copy_to_running_config(profile.string()));
  ASSERT_TRUE(copy_to_running_config(running().string()));  // the running file as its own source
  struct stat after {};
  stat(running().c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // A trailing newline is a difference.
  put(profile, "{}\n");
  ASSERT_TRUE(copy_to_running_config(profile.string()));
  EXPECT_EQ(get(running()), "{}\n");
}

TEST_F(ConfigFiles, CopyToRunningConfigFailuresLeaveItUnchanged) {
  fs::create_directories(data());
  put(running(), "kept");
  EXPECT_EQ(error_of(copy_to_running_config((root_ / "missing.json").string())),
            "Failed to read source config: No such file or directory (os error 2)");
  EXPECT_EQ(get(running()), "kept");

  fs::remove(running());
  // A folder in the file's place cannot be read, and that error stops the copy; only a file that
  // is not there counts as nothing to compare with.
  fs::create_directory(running());
  put(root_ / "p.json", "{}");
  EXPECT_EQ(error_of(copy_to_running_config((root_ / "p.json").string())),
            "Failed to read running-config.json: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(running()));

  // A link into a folder that does not exist: nothing to read, and the write fails.
  fs::remove(running());
  // Reading through the link reports a missing file, so the copy goes on to write, and that fails
  // because the folder "no" does not exist.
  fs::create_symlink(root_ / "no" / "where.json", running());
  EXPECT_EQ(error_of(copy_to_running_config((root_ / "p.json").string())),
            "Failed to write running-config.json: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quelvarin::config
