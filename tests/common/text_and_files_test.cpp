#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/os_error.h"
#include "common/privileged_tools.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "common/whitespace.h"

namespace quelvarin {
namespace {

namespace fs = std::filesystem;

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC0\xAF", r + r},                  // overlong lead bytes are single subparts
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82"
       "A",
       r + "A"},            // truncated sequence is one subpart
      {"\xF0\x9F\x98", r},  // truncated at the end
      {"\x80\x80", r + r},  // lone continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

TEST(Whitespace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Invalid UTF-8 is never white space: a broken lead byte, an overlong form of a blank or NBSP,
  // or a stray continuation byte stops the trim where it stands.
  const Case cases[] = {
      {" \t/tmp \r\n", "/tmp"},
      {"\xC2\xA0\xE3\x80\x80/a b\xE2\x80\x83", "/a b"},  // NBSP, U+3000, U+2003
      {"\xC2\x85x\xE2\x80\xA8", "x"},                    // NEL, line separator
      {" \n ", ""},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},  // not white space
      {"\xC2 x", "\xC2 x"},              // a blank after a broken lead byte stays
      {"x \xC2", "x \xC2"},
      {"\xC0\xA0x", "\xC0\xA0x"},  // overlong space
      {"x\xC0\xA0", "x\xC0\xA0"},
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},  // overlong three-byte space
      {"\xA0x\xA0", "\xA0x\xA0"},          // lone continuation bytes
      {" x\xC2\xA0\xA0", "x\xC2\xA0\xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_whitespace(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(Whitespace, AsciiTrimLeavesOtherBytes) {
  EXPECT_EQ(trim_ascii(" \t\v\f/tmp \r\n"), "/tmp");
  EXPECT_EQ(trim_ascii(" \n "), "");
  EXPECT_EQ(trim_ascii("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
}

TEST(Sha256, KnownDigestWholeOrInPieces) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_hex("abc"), abc);
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto digest = Sha256::start();
  ASSERT_TRUE(digest);
  digest->update("a");
  digest->update("");
  digest->update("bc");
  EXPECT_EQ(digest->hex_digest(), abc);
}

TEST(OsError, TextCarriesDescriptionAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

class AtomicFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("atomic-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::size_t entries() { return std::distance(fs::directory_iterator(dir_), {}); }
  fs::path dir_;
};

TEST_F(AtomicFile, ReplacesContentKeepsModeAndLeavesNoTemporary) {
  fs::path file = dir_ / "profile.json";
  std::ofstream(file) << "old content that is longer";
  chmod(file.c_str(), 0640);
  ASSERT_TRUE(replace_file_atomically(file, "new"));
  EXPECT_EQ(read(file), "new");
  struct stat info {};
  stat(file.c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, ReplacesTheFileALinkPointsTo) {
  fs::path real = dir_ / "real.json", link = dir_ / "link.json";
  std::ofstream(real) << "old";
  fs::create_symlink(real, link);
  ASSERT_TRUE(replace_file_atomically(link, "new"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(real), "new");

  // A link whose file does not exist yet: the file is created, the link stays.
  fs::path dangling = dir_ / "dangling.json";
  fs::create_symlink("later.json", dangling);
  ASSERT_TRUE(replace_file_atomically(dangling, "created"));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(read(dir_ / "later.json"), "created");
}

TEST_F(AtomicFile, FailuresLeaveTheTargetAndNoTemporary) {
  auto missing_folder = replace_file_atomically(dir_ / "no" / "file.json", "x");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), ENOENT);

  fs::create_directory(dir_ / "folder");
  auto folder = replace_file_atomically(dir_ / "folder", "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), EISDIR);

  fs::path file = dir_ / "kept.json";
  std::ofstream(file) << "kept";
  if (getuid() != 0) {  // root writes anywhere
    chmod(dir_.c_str(), 0500);
    EXPECT_FALSE(replace_file_atomically(file, "x"));
    chmod(dir_.c_str(), 0700);
  }
  EXPECT_EQ(read(file), "kept");
  EXPECT_EQ(entries(), 2u);
}

// Which entries only root can change, links on the way included (on a Mac, /var and /tmp lead
// into /private). The scene holds folders and links of root's and of another user's: root only.
TEST(OnlyRootCanChange, FollowsOnlyLinksThatOnlyRootCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make entries of root's and of another user";
  const fs::path scene = "/run/quelvarin-root-only-" + std::to_string(getpid());
  fs::remove_all(scene);
  fs::create_directories(scene / "private/var/db");
  fs::create_directories(scene / "open");
  fs::create_directories(scene / "users");
  fs::permissions(scene / "open", fs::perms::all);
  ASSERT_EQ(chown((scene / "users").c_str(), 65534, 65534), 0);
  std::ofstream(scene / "private/var/db/file") << "x";
  fs::create_directory_symlink("private/var", scene / "var");
  fs::create_directory_symlink(scene / "private/var/db", scene / "absolute");
  fs::create_directory_symlink("private/var", scene / "users-link");
  ASSERT_EQ(lchown((scene / "users-link").c_str(), 65534, 65534), 0);
  fs::create_directory_symlink("../private/var", scene / "open/link");
  fs::create_directory_symlink("private/../open", scene / "into-open");
  fs::create_directory_symlink("../private/var", scene / "users/link");
  fs::create_symlink("loop", scene / "loop");
  struct Case {
    const char* path;
    bool root_only;
  } cases[] = {
      {"private/var/db/file", true},
      {"var/db/file", true},
      {"absolute/file", true},
      {"var", true},
      {"users-link/db/file", false},  // a link of the user's
      {"open/link/db/file", false},   // a link of root's in a folder open to all
      {"users/link/db/file", false},  // ... in a folder of the user's
      {"into-open", false},           // a link of root's to a folder open to all
      {"loop/file", false},
      {"var/db/missing", false},
      {"var/../var/db/file", false},
  };
  for (const auto& c : cases) EXPECT_EQ(only_root_can_change(scene / c.path), c.root_only) << c.path;
  fs::remove_all(scene);
}

}  // namespace
}  // namespace quelvarin
