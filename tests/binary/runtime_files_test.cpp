// Runtime file detection over small real trees.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/binary/runtime_files.h"

namespace quelvarin::binary {
namespace {

namespace fs = std::filesystem;

// Builds a small tree under base_ for each test. detect() is for searches that should succeed;
// tests of failures call detect_runtime_files directly.
class RuntimeDetection : public testing::Test {
 protected:
  void SetUp() override {
    base_ =
        fs::temp_directory_path() / ("detect-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override {
    fs::current_path("/");
    // A locked folder has to be opened up before its content can be deleted. The iterator enters a
    // folder when it advances, so the chmod in the loop body comes in time.
    for (auto& entry : fs::recursive_directory_iterator(base_)) {
      // chmod follows links, so links are skipped to leave their targets alone. The iterator does
      // not descend into linked folders either, which keeps the loop test from running on here.
      if (!entry.is_symlink()) chmod(entry.path().c_str(), 0755);
    }
    fs::remove_all(base_);
  }

  // Empty files are enough, as the searches in these tests match on name and kind.
  void touch(const fs::path& relative) {
    fs::create_directories((base_ / relative).parent_path());
    std::ofstream(base_ / relative) << "";
  }
  std::string at(const fs::path& relative) const { return (base_ / relative).string(); }
  RuntimeFiles detect(const std::optional<std::string>& dir) {
    auto files = detect_runtime_files(dir);
    EXPECT_TRUE(files) << files.error();
    // Falls back to an empty record so that the test can go on after the failure is reported.
    return files.value_or(RuntimeFiles{});
  }

  fs::path base_;
};

// A missing file appears as null instead of being left out, and "found" needs both files: with the
// core removed it is false although the configuration is still there.
TEST_F(RuntimeDetection, RecordKeepsItsDeclaredKeyOrder) {
  touch("config.json");
  touch("sing-box");
  EXPECT_EQ(to_json(detect(base_.string())).dump(),
            R"({"baseDir":")" + base_.string() + R"(","singboxPath":")" + at("sing-box") +
                R"(","configPath":")" + at("config.json") + R"(","found":true})");
  fs::remove(base_ / "sing-box");
  EXPECT_EQ(to_json(detect(base_.string())).dump(), R"({"baseDir":")" + base_.string() +
                                                        R"(","singboxPath":null,"configPath":")" +
                                                        at("config.json") + R"(","found":false})");
}

// The whole name must match, ignoring case. The core may be spelled with or without the dash, and
// ".exe" is accepted, but other endings are not.
TEST_F(RuntimeDetection, NameRules) {
  struct Case {
    const char* name;
    bool config;
    bool core;
  };
  const Case cases[] = {
      {"config.json", true, false},   {"CoNfIg.JSON", true, false},
      {"config.jsonc", false, false}, {"xconfig.json", false, false},
      {"sing-box", false, true},      {"Sing-Box", false, true},
      {"SINGBOX.EXE", false, true},   {"singbox.exe", false, true},
      {"sing_box", false, false},     {"sing-box.sh", false, false},
      {"sing-box\xFF", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_config_name(c.name), c.config) << c.name;
    EXPECT_EQ(is_core_name(c.name), c.core) << c.name;
  }
  // The capitalised name is found as a file; a folder of a matching name is not a match.
  touch("CONFIG.JSON");
  fs::create_directory(base_ / "sing-box");
  RuntimeFiles files = detect(base_.string());
  EXPECT_EQ(files.config_path, at("CONFIG.JSON"));
  EXPECT_EQ(files.singbox_path, std::nullopt);
  EXPECT_FALSE(files.found);
}

// In byte order the top level reads Z, a, bin, config.json. Z supplies the core and a the
// configuration, and the first match of each kind is kept, so the files in bin and at the top
// lose.
TEST_F(RuntimeDetection, DepthFirstInByteOrder) {
  touch("config.json");
  touch("a/config.json");  // "a" sorts before "config.json": the deeper file wins
  touch("bin/sing-box");   // searched before the top "config.json" is looked at
  touch("Z/singbox");      // capitals sort first, so this one comes before bin
  RuntimeFiles files = detect(base_.string());
  EXPECT_EQ(files.config_path, at("a/config.json"));
  EXPECT_EQ(files.singbox_path, at("Z/singbox"));
  EXPECT_TRUE(files.found);
}

// The core lies in the eighth folder below the base and is found. The configuration lies in the
// ninth, one too deep.
TEST_F(RuntimeDetection, DepthLimitIsEightFolders) {
  touch("1/2/3/4/5/6/7/8/sing-box");
  touch("a/b/c/d/e/f/g/h/i/config.json");
  RuntimeFiles files = detect(base_.string());
  EXPECT_EQ(files.singbox_path, at("1/2/3/4/5/6/7/8/sing-box"));
  EXPECT_EQ(files.config_path, std::nullopt);
}

TEST_F(RuntimeDetection, LinkLoopIsCutByTheDepthLimit) {
  fs::create_directory_symlink(base_, base_ / "loop");
  // "again" sorts before "loop" and "zz", so the search goes down this link first. Two links per
  // level give 2^8 = 256 link paths at the eighth level, so the search stays finite even though no
  // core ends it early.
  fs::create_directory_symlink(base_, base_ / "again");
  touch("zz/config.json");
  RuntimeFiles files = detect(base_.string());
  // Found first through the links, nine levels down at most.
  ASSERT_TRUE(files.config_path);
  EXPECT_TRUE(files.config_path->starts_with(at("again/again/again")));
  EXPECT_FALSE(files.found);
}

TEST_F(RuntimeDetection, BaseFolderChoice) {
  touch("real/config.json");
  fs::create_directory_symlink(base_ / "real", base_ / "link");
  // The given folder is trimmed and links in it are resolved, so the result names real and not
  // link. A blank or absent folder means the current one.
  EXPECT_EQ(detect(" " + at("link") + "\t").base_dir, at("real"));
  EXPECT_EQ(detect(at("link")).config_path, at("real/config.json"));

  fs::current_path(base_ / "real");
  EXPECT_EQ(detect("   ").base_dir, at("real"));
  EXPECT_EQ(detect(std::nullopt).config_path, at("real/config.json"));

  fs::create_directory(base_ / "gone");
  fs::current_path(base_ / "gone");
  fs::remove(base_ / "gone");
  // With no folder given, the deleted current folder makes the search fail before it starts.
  EXPECT_EQ(detect_runtime_files(std::nullopt).error(),
            "Failed to get current directory: No such file or directory (os error 2)");

  EXPECT_EQ(detect_runtime_files(" " + at("nothing")).error(),
            "Working directory does not exist: " + at("nothing"));
  EXPECT_EQ(detect_runtime_files(at("real/config.json")).error(),
            "Working directory is not a directory: " + at("real/config.json"));
}

// Runs the detection as an unprivileged user (root lists any folder), in a child process.
std::string detect_unprivileged(const std::string& dir) {
  // The child has its own copy of memory after fork, so the result comes back as text through this
  // pipe.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group has to be dropped first, because after setuid the process no longer has the right
    // to change it.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    auto files = detect_runtime_files(dir);
    std::string out = files ? to_json(*files).dump() : "error: " + files.error();
    ssize_t written = write(fds[1], out.data(), out.size());
    // _exit ends the child without exit handlers or flushing copied stream buffers, which belong
    // to the parent's test run.
    _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  // The parent must close its own write end, or read would never report the end of the data and
  // the loop below would not finish.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  // Reaps the child. Its exit status is ignored, since a failure there shows as missing or cut
  // text that the caller's checks catch.
  waitpid(pid, nullptr, 0);
  return out;
}

TEST_F(RuntimeDetection, UnreadableFolderFailsTheSearchOnlyWhileAFileIsMissing) {
  // The unprivileged user has to be able to enter and list the base folder, whatever the umask
  // was.
  chmod(base_.c_str(), 0755);
  touch("a/config.json");
  fs::create_directory(base_ / "b");
  chmod((base_ / "b").c_str(), 0);
  touch("c/sing-box");
  EXPECT_EQ(detect_unprivileged(base_.string()),
            "error: Failed to read directory " + at("b") + ": Permission denied (os error 13)");

  // Both found before the locked folder is reached: no failure.
  fs::rename(base_ / "c", base_ / "a2");
  std::string out = detect_unprivileged(base_.string());
  EXPECT_NE(out.find("\"found\":true"), std::string::npos) << out;
}

}  // namespace
}  // namespace quelvarin::binary
