// What root reads of files a user can change: one version of a program copied, or none; one
// reading of a core version, however many starts ask for its digest at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/core_approval.h"
#include "common/privileged_tools.h"
#include "common/read_file.h"
#include "common/sha256.h"
#include "common/unique_fd.h"

namespace quelvarin {
namespace {

namespace fs = std::filesystem;

class TempFolder : public ::testing::Test {
 protected:
  TempFolder() {
    folder_ = fs::temp_directory_path() / ("privileged-copies-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  ~TempFolder() override { fs::remove_all(folder_); }

  fs::path write(const std::string& name, const std::string& content) {
    fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  fs::path folder_;
};

// The owner rewrites the program while root copies it: after the first piece, after the last, or
// by a new file renamed over its name (the open file keeps its bytes, but its change time moves:
// refused as well, never copied half and half).
TEST_F(TempFolder, ACopyIsOneVersionOfTheProgramOrNone) {
  const std::string old_program(256 << 10, 'A');
  const std::string new_program(256 << 10, 'B');
  struct Case {
    const char* name;
    int rewrite_after_piece;  // 0: never
    bool rename_over = false;
    bool copied;
  } cases[] = {
      {"left alone", 0, false, true},
      {"rewritten after the first piece", 1, false, false},
      {"rewritten after the last piece", 4, false, false},
      {"replaced by a rename", 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path source = write("program", old_program);
    fs::path target = folder_ / "copy";
    fs::remove(target);
    UniqueFd from(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd to(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
    ASSERT_TRUE(from && to);
    int pieces = 0;
    auto copied = copy_program(from.get(), to.get(), [&] {
      if (++pieces != c.rewrite_after_piece) return;
      if (c.rename_over) {
        fs::rename(write("program.new", new_program), source);
        return;
      }
      UniqueFd rewrite(open(source.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_EQ(pwrite(rewrite.get(), new_program.data(), new_program.size(), 0),
                static_cast<ssize_t>(new_program.size()));
    });
    ASSERT_EQ(copied.has_value(), c.copied) << (copied ? *copied : copied.error());
    if (copied) {
      EXPECT_EQ(*copied, sha256_hex(old_program));
      EXPECT_EQ(read_file(target, kMaxCoreFileSize).value(), old_program);
    } else {
      EXPECT_EQ(copied.error(), "the program changed while it was copied");
    }
  }
}

// Whether the file's last change lies more than `seconds` back.
bool changed_before(const fs::path& path, int seconds) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  return time(nullptr) - info.st_ctim.tv_sec > seconds;
}

// Concurrent starts of one core read it once; a new version of it is read anew, and a version
// just made (its times may not show the next write yet) is read again each time.
TEST_F(TempFolder, ACoreVersionIsReadOnceForAllItsDigests) {
  const std::string content(16 << 20, 'x');
  fs::path core = write("sing-box", content);
  for (int i = 0; i < 100 && !changed_before(core, 3); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(changed_before(core, 3));
  std::size_t before = core_digests_computed();
  std::vector<std::string> digests(16);
  std::vector<std::thread> starts;
  for (auto& digest : digests) {
    starts.emplace_back([&digest, &core] { digest = describe_core(core.string()).value().sha256; });
  }
  for (auto& start : starts) start.join();
  EXPECT_EQ(describe_core(core.string()).value().sha256, sha256_hex(content));
  EXPECT_EQ(core_digests_computed() - before, 1u);
  for (const auto& digest : digests) EXPECT_EQ(digest, sha256_hex(content));

  // The same size, written in place: another version, read again at each look while it is new.
  {
    UniqueFd rewrite(open(core.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(pwrite(rewrite.get(), "y", 1, 0), 1);
  }
  std::string changed = content;
  changed[0] = 'y';
  EXPECT_EQ(describe_core(core.string()).value().sha256, sha256_hex(changed));
  EXPECT_EQ(describe_core(core.string()).value().sha256, sha256_hex(changed));
  EXPECT_EQ(core_digests_computed() - before, 3u);
}

}  // namespace
}  // namespace quelvarin
