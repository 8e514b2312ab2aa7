// The core commands against small scripts that act as the core.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "commands/binary/core_check.h"
#include "commands/binary/core_version.h"

namespace quelvarin::binary {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own, named after the process id and the test so that parallel
// runs do not collide, with a small profile at profiles/config.json.
class CoreRuns : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("core-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id and test name may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "profiles");
    config_ = (dir_ / "profiles" / "config.json").string();
    std::ofstream(config_) << "{}";
  }
  void TearDown() override {
    // The current folder belongs to the whole process and some tests move into dir_, so it is left
    // before the tree is deleted.
    fs::current_path("/");
    fs::remove_all(dir_);
  }

  // A shell script standing in for the core.
  std::string core(const std::string& body) {
    // The counter gives each script a file of its own, so a test can create several without
    // overwriting one.
    fs::path path = dir_ / ("core-" + std::to_string(++cores_));
    {
      // The inner block closes the stream before the script is run. Otherwise its text might still
      // be buffered, and Linux refuses to execute a file that is open for writing.
      std::ofstream out(path);
      out << "#!/bin/sh\n" << body << "\n";
    }
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  static std::string error_of(const std::expected<std::string, std::string>& result) {
    // Marks a success so that it cannot pass for an expected error, not even an empty one.
    return result ? "<success: " + *result + ">" : result.error();
  }
  // Finds leftover temporary configurations by their name prefix. It does not look into
  // subfolders, so callers pass the exact folder.
  std::vector<std::string> hidden_files(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with(".quelvarin-validate-")) {
        out.push_back(entry.path().string());
      }
    }
    return out;
  }

  fs::path dir_;
  std::string config_;
  int cores_ = 0;
};

// Exit code 0 gives a fixed text. Otherwise the error is standard output, "\n" and standard error,
// trimmed at the ends: " out \n" and "err\n\n" join to " out \n\nerr\n\n" and become "out
// \n\nerr". Bytes that are not UTF-8 turn into the replacement character, and the last case pins
// the arguments handed to the core.
TEST_F(CoreRuns, CheckResultIsTheValidTextOrWhatTheCorePrinted) {
  EXPECT_EQ(validate_config(core("exit 0"), config_, std::nullopt).value(),
            "Configuration is valid");
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"echo 'FATAL bad inbound' >&2; exit 1", "FATAL bad inbound"},  // the "\n" joint trimmed
      {"exit 1", ""},                                                 // silent failure
      // standard output, "\n", standard error; only the ends are trimmed
      {"printf ' out \\n'; printf 'err\\n\\n' >&2; exit 3", "out \n\nerr"},
      {"printf 'before the end'; kill -KILL $$", "before the end"},  // ended by a signal
      {"printf 'bad \\377 byte' >&2; exit 1", "bad \xEF\xBF\xBD byte"},
      {"echo \"$# $1 $2 $3\" >&2; exit 1", "3 check -c " + config_},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(validate_config(core(c.body), config_, std::nullopt)), c.error) << c.body;
  }
}

TEST_F(CoreRuns, CoreThatWritesMuchOnBothStreamsDoesNotDeadlock) {
  // 200 KiB on each stream, far beyond a pipe's buffer.
  std::string body =
      "head -c 204800 /dev/zero | tr '\\0' o; head -c 204800 /dev/zero | tr '\\0' e >&2; exit 1";
  // The script fills standard output before it writes to standard error. A caller that read
  // standard error to its end first, or waited for the exit before reading, would hang here.
  auto result = validate_config(core(body), config_, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::string(204800, 'o') + "\n" + std::string(204800, 'e'));
}

// A given folder is trimmed and used. A blank or absent one falls back to the profile's folder,
// and a profile without a folder part falls back to the current folder. Errors show the trimmed
// path.
TEST_F(CoreRuns, WorkingFolderChoice) {
  // Printing to standard error and failing makes the chosen folder come back as the error text.
  std::string pwd = core("pwd >&2; exit 1");
  fs::create_directories(dir_ / "work");
  std::ofstream(dir_ / "plain") << "";
  // Moving to a folder other than profiles makes the bare "config.json" case distinguishable from
  // the others.
  fs::current_path(dir_ / "work");
  struct Case {
    std::string config;
    std::optional<std::string> working_dir;
    std::string error;
  };
  const Case cases[] = {
      {config_, " \t/tmp \n", "/tmp"},
      {config_, "  ", (dir_ / "profiles").string()},
      {config_, std::nullopt, (dir_ / "profiles").string()},
      {"config.json", std::nullopt, (dir_ / "work").string()},  // the current folder
      {"/config.json", std::nullopt, "/"},
      {config_, " " + (dir_ / "plain").string(),
       "Working directory is not a directory: " + (dir_ / "plain").string()},
      {config_, (dir_ / "nowhere").string(),
       "Working directory does not exist: " + (dir_ / "nowhere").string()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(validate_config(pwd, c.config, c.working_dir)), c.error)
        << c.config << " / " << c.working_dir.value_or("<none>");
  }
}

TEST_F(CoreRuns, CurrentFolderThatIsGone) {
  std::string core_path = core("exit 0");
  fs::create_directory(dir_ / "gone");
  // Linux allows the current folder to be removed, after which asking for its path fails with
  // error 2. The script's path is absolute, so it can still be started.
  fs::current_path(dir_ / "gone");
  fs::remove(dir_ / "gone");
  EXPECT_EQ(error_of(validate_config(core_path, "config.json", std::nullopt)),
            "Failed to get current directory: No such file or directory (os error 2)");
  // A given working folder does not need the current one.
  EXPECT_EQ(validate_config(core_path, "config.json", dir_.string()).value_or("<error>"),
            "Configuration is valid");
}

TEST_F(CoreRuns, CoreThatCannotStart) {
  // An empty path and a missing file are reported alike, and the text names which of the two
  // commands failed to run.
  for (std::string path : {std::string(), (dir_ / "missing").string()}) {
    EXPECT_EQ(error_of(validate_config(path, config_, std::nullopt)),
              "Failed to run sing-box check: No such file or directory (os error 2)");
    EXPECT_EQ(error_of(get_singbox_version(path)),
              "Failed to run sing-box version: No such file or directory (os error 2)");
  }
}

TEST_F(CoreRuns, ContentIsCheckedThroughAPrivateTemporaryFileRemovedAfterwards) {
  // The core reports the file it was given: its folder, mode and content.
  std::string inspect = core("dirname \"$3\" >&2; stat -c %a \"$3\" >&2; cat \"$3\" >&2; exit 1");
  // The three lines show that the temporary file lies beside the profile, is readable and writable
  // by its owner alone (600) and holds the given content.
  EXPECT_EQ(error_of(validate_config_content(inspect, config_, "{\"x\": 1}", std::nullopt)),
            (dir_ / "profiles").string() + "\n600\n{\"x\": 1}");
  std::ifstream profile(config_);  // the profile itself is untouched
  // Stream buffer iterators read every byte, so stray whitespace would show up as well.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(profile), {}), "{}");
  EXPECT_TRUE(hidden_files(dir_ / "profiles").empty());

  EXPECT_EQ(validate_config_content(core("exit 0"), config_, "{}", std::nullopt).value(),
            "Configuration is valid");
  // Checked after a failed and after a successful run, because the file has to go on both paths.
  EXPECT_TRUE(hidden_files(dir_ / "profiles").empty());

  // A bare name puts the file into the current folder.
  fs::current_path(dir_);
  // dirname prints "." for a file in the current folder, and pwd confirms that the core runs there
  // too.
  EXPECT_EQ(error_of(validate_config_content(core("dirname \"$3\" >&2; pwd >&2; exit 1"),
                                             "config.json", "{}", std::nullopt)),
            ".\n" + dir_.string());
  EXPECT_TRUE(hidden_files(dir_).empty());
}

TEST_F(CoreRuns, FailedTemporaryWriteRunsNoCheck) {
  // The script would create this marker, so its absence proves that the core was never started
  // once the temporary file could not be written in the missing folder.
  std::string marker = (dir_ / "ran").string();
  auto result = validate_config_content(core("touch " + marker), (dir_ / "no" / "c.json").string(),
                                        "{}", std::nullopt);
  EXPECT_EQ(error_of(result),
            "Failed to write temp config for validation: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(CoreRuns, ConcurrentContentChecksUseSeparateFiles) {
  std::string echo = core("cat \"$3\" >&2; exit 1");
  std::vector<std::future<std::expected<std::string, std::string>>> calls;
  for (int i = 0; i < 8; ++i) {
    // The loop variable is captured by value because it changes while the threads run. The calls
    // share one profile path, so a shared temporary name would mix up their contents or remove a
    // file still in use.
    calls.push_back(std::async(std::launch::async, [&, i] {
      return validate_config_content(echo, config_, "content " + std::to_string(i), std::nullopt);
    }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(error_of(calls[i].get()), "content " + std::to_string(i));
  EXPECT_TRUE(hidden_files(dir_ / "profiles").empty());
}

// The line ends at the first "\n", and one "\r" before it is dropped, so "v\r\r\n" gives "v\r". An
// empty first line gives "", while no output at all gives "unknown". Standard error is left out.
TEST_F(CoreRuns, VersionIsTheFirstLineOfStandardOutput) {
  struct Case {
    std::string body;
    std::string version;
  };
  const Case cases[] = {
      {"printf 'sing-box version 1.11.4\\r\\n\\r\\nEnvironment: go\\r\\n'; echo noise >&2",
       "sing-box version 1.11.4"},
      {"printf '  1.2.3 '", "  1.2.3 "},  // no trimming, no line end needed
      {"printf '\\nsecond line'", ""},    // an empty first line
      {"true", "unknown"},                // no output at all
      {"printf 'v\\r\\r\\n'", "v\r"},     // only one "\r" goes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_singbox_version(core(c.body)).value_or("<error>"), c.version) << c.body;
  }
  // A non-zero exit discards whatever was printed, even a usable version line, in favour of a
  // fixed text.
  EXPECT_EQ(error_of(get_singbox_version(core("echo 'sing-box version 1'; exit 2"))),
            "Failed to get version");
  EXPECT_EQ(error_of(get_singbox_version(core("echo \"$#:$1\" >&2; exit 1"))),
            "Failed to get version");
  // Shows that the core gets exactly one argument, "version".
  EXPECT_EQ(get_singbox_version(core("echo \"$#:$1\"")).value_or("<error>"), "1:version");
}

}  // namespace
}  // namespace quelvarin::binary
