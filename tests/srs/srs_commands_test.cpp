/*
 * Runs the listing and matching commands against real folders, from finding a rule set to the text
 * or answer returned. A tag is looked up in a cache.db under the base folders, among the local
 * rule sets the configuration names, and among .srs files whose name fits the tag. Each test lays
 * out its files under a root of its own and compares exact results or error texts. The later tests
 * cover state that outlives one command: the reused text range of listings and the decoded sets
 * kept for matching.
 */
#include "commands/srs/srs_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bolt_builder.h"
#include "commands/srs/rule_set_locator.h"

namespace quelvarin::srs {
namespace {

namespace fs = std::filesystem;
using namespace test;

// The matcher's not-found errors end with this text; the listing's stop before it.
constexpr std::string_view kLongTail = " under configured working/config/sing-box directories";

// The tests give each file a keyword of its own, so the value that is listed or matched shows
// which file was used.
Bytes keyword_rule_set(std::string_view keyword) {
  Builder body;
  body.uvarint(1).byte(0).byte(3).uvarint(1).str(keyword).byte(255).byte(0);
  return srs_file(body.bytes());
}

class SrsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel processes out of each other's
    // files.
    root_ = fs::temp_directory_path() /
            ("srs-commands-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates missing parent folders and returns the full path. The stream is a temporary, so the
  // bytes are flushed and the file closed before the return.
  fs::path write(const fs::path& relative, const Bytes& bytes) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  fs::path write(const fs::path& relative, std::string_view text) {
    return write(relative, Bytes(text.begin(), text.end()));
  }
  std::string dir(const fs::path& relative = {}) const { return (root_ / relative).string(); }

  // The keyword the listing shows, or the error text.
  std::string listed(std::string_view wd, std::string_view config, std::string_view core,
                     std::string_view tag) {
    auto out = srs_list_provider(wd, config, core, tag);
    if (!out) return out.error();
    const auto entries = nlohmann::json::parse(out->view());
    // An empty list gets a text of its own, since entries[0] would not exist.
    if (entries.empty()) return "(empty)";
    return entries[0]["value"].get<std::string>();
  }

  fs::path root_;
};

TEST_F(SrsCommands, NothingFound) {
  EXPECT_EQ(srs_list_provider("", "", "", "geosite-cn").error(),
            "no cache.db found; and local 'geosite-cn.srs' not found");
  EXPECT_EQ(srs_match_provider("", "", "", "geosite-cn", "a.cn").error(),
            "no cache.db found; and local 'geosite-cn.srs' not found" + std::string(kLongTail));
  EXPECT_EQ(
      srs_match((root_ / "missing.srs").string(), "a").error(),
      "read '" + (root_ / "missing.srs").string() + "': No such file or directory (os error 2)");
}

TEST_F(SrsCommands, BaseFolders) {
  const fs::path config = write("conf/config.json", "{}");
  fs::create_directories(root_ / "work");
  // Three inputs give two bases: the configuration file counts as its folder, conf, which the
  // third argument names again with a trailing slash. A folder that does not exist is left out.
  const auto bases = rule_set_base_dirs(dir("work") + "//", config.string(), dir("conf") + "/");
  ASSERT_EQ(bases.size(), 2u);
  EXPECT_TRUE(same_path(bases[0], root_ / "work"));
  EXPECT_TRUE(same_path(bases[1], root_ / "conf"));
  EXPECT_TRUE(rule_set_base_dirs(dir("absent"), "", "").empty());
}

TEST_F(SrsCommands, CacheSearchOrder) {
  write("first/sub/cache.db", cache_with({{"t", core_saved(keyword_rule_set("sub"))}}));
  write("second/cache.db", cache_with({{"t", core_saved(keyword_rule_set("direct"))}}));
  write("third/a/b/cache.db", cache_with({{"t", core_saved(keyword_rule_set("deep"))}}));
  // A cache.db directly in any base comes before one in a subfolder, even a subfolder of an
  // earlier base.
  EXPECT_EQ(listed(dir("first"), dir("second"), "", "t"), "direct");
  EXPECT_EQ(listed(dir("first"), "", "", "t"), "sub");
  // The file lies two folders below the base, and the search for cache.db goes down only one. The
  // first 17 characters are exactly "no cache.db found".
  EXPECT_EQ(listed(dir("third"), "", "", "t").substr(0, 17), "no cache.db found");
}

TEST_F(SrsCommands, ConfiguredLocalRuleSet) {
  // This cache exists but lacks the tags asked for, so the commands have to go on to the
  // configuration.
  write("work/cache.db", cache_with({{"other", core_saved(keyword_rule_set("other"))}}));
  write("conf/rules/mine.srs", keyword_rule_set("beside config"));
  write("work/rules/source.srs", keyword_rule_set("source format"));
  write("work/rules/number.srs", keyword_rule_set("number format"));
  // The files source.srs and number.srs do not share a name with their tags "src" and "num", so a
  // search by tag cannot find them and only the configured path can. A format of "source" rules
  // the entry out, while one that is not a string does not.
  const fs::path config = write("conf/config.json", R"({"route": {"rule_set": [
      {"tag": "mine", "type": "remote", "path": "rules/mine"},
      {"tag": "mine", "type": "local", "format": "binary", "path": "rules/mine"},
      {"tag": "src", "type": "local", "format": "source", "path": "rules/source.srs"},
      {"tag": "num", "type": "local", "format": 7, "path": "rules/number.srs"}]}})");
  EXPECT_EQ(listed(dir("work"), config.string(), "", "mine"), "beside config");
  EXPECT_EQ(srs_match_provider(dir("work"), config.string(), "", "mine", "x.beside config.y"),
            true);
  // Relative paths are also tried against the working folder.
  EXPECT_EQ(listed(dir("work"), config.string(), "", "num"), "number format");
  EXPECT_EQ(listed(dir("work"), config.string(), "", "src"),
            "tag 'src' not found; and local 'src.srs' not found");
  EXPECT_EQ(
      srs_match_provider(dir("work"), config.string(), "", "src", "a").error(),
      "tag 'src' not found in cache.db; and local 'src.srs' not found" + std::string(kLongTail));
}

// The configuration is read again for every command: one rewritten in place between two of
// them, to the same size and within the same second, names the file it names now.
TEST_F(SrsCommands, ConfigurationRewrittenBetweenListings) {
  write("rules/one.srs", keyword_rule_set("one"));
  write("rules/two.srs", keyword_rule_set("two"));
  const fs::path config = root_ / "config.json";
  // "one" and "two" have the same length, which keeps the configuration's size constant. Going
  // back to "one" also catches an answer left over from the second round.
  for (std::string_view file : {"one", "two", "one"}) {
    SCOPED_TRACE(file);
    {
      // Truncating keeps the same file under the name, unlike a replacement by rename. The inner
      // block closes the stream, so the text is on file before the commands read it.
      std::ofstream out(config, std::ios::in | std::ios::out | std::ios::trunc);
      out << R"({"route": {"rule_set": [{"tag": "t", "type": "local", "path": "rules/)" << file
          << R"(.srs"}]}})";
    }
    EXPECT_EQ(listed("", config.string(), "", "t"), file);
    EXPECT_EQ(srs_match_provider("", config.string(), "", "t", std::string(file)), true);
  }
  // A text that names no rule set any more, or is no longer JSON, names none.
  write("config.json", R"({"route": {"rule_set": []}})");
  EXPECT_EQ(listed("", config.string(), "", "t"), "no cache.db found; and local 't.srs' not found");
  write("config.json", "{\"route\": ");
  EXPECT_EQ(listed("", config.string(), "", "t"), "no cache.db found; and local 't.srs' not found");
}

// The text is written over the file it was read into: where the file was the longer, none of
// its bytes may follow the text, which the page receives up to its NUL.
TEST_F(SrsCommands, ListingTextEndsWhereTheLongerFileDid) {
  Bytes file = keyword_rule_set("kept");
  // The expected text has 42 characters, so the 10000 extra bytes make the file far longer than
  // what is written over it.
  file.insert(file.end(), 10000, 'x');  // bytes after the stream are ignored
  const fs::path rules = write("rules/mine.srs", file);
  const std::string config_text = R"({"route": {"rule_set": [{"tag": "mine", "type": "local",
      "path": ")" + rules.string() +
                                  R"("}]}})";
  const fs::path config = write("config.json", config_text);
  auto out = srs_list_provider("", config.string(), "", "mine");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->view(), R"([{"type":"domain_keyword","value":"kept"}])");
  // A view built from c_str() stops at the first NUL, so equality means the NUL stands directly
  // after the text.
  EXPECT_EQ(std::string_view(out->c_str()), out->view());
}

// The text's range is kept from one listing to the next: a listing written where a longer one
// was, of a few entries or of more than the pages kept, ends where its own text does.
TEST_F(SrsCommands, ListingAfterALongerOneEndsWhereItsTextDoes) {
  // Same layout as keyword_rule_set, but with count strings in the one keyword item.
  const auto many_keywords = [](std::size_t count) {
    Builder body;
    body.uvarint(1).byte(0).byte(3).uvarint(count);
    for (std::size_t i = 0; i < count; ++i) body.str("keyword-" + std::to_string(i));
    body.byte(255).byte(0);
    return srs_file(body.bytes());
  };
  write("rules/short.srs", keyword_rule_set("short"));
  // The long listings come to roughly 14 thousand and 7.5 million characters, one on each side of
  // what is kept between listings.
  for (std::size_t count : {std::size_t{300}, std::size_t{150'000}}) {
    SCOPED_TRACE(count);
    write("rules/long.srs", many_keywords(count));
    const fs::path config = write("config.json", R"({"route": {"rule_set": [
        {"tag": "long", "type": "local", "path": "rules/long.srs"},
        {"tag": "short", "type": "local", "path": "rules/short.srs"}]}})");
    {
      // The block ends the long result's life before the short listing is made, so its range is
      // free to be used again.
      auto out = srs_list_provider("", config.string(), "", "long");
      ASSERT_TRUE(out) << out.error();
      ASSERT_EQ(nlohmann::json::parse(out->view()).size(), count);
    }
    auto out = srs_list_provider("", config.string(), "", "short");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->view(), R"([{"type":"domain_keyword","value":"short"}])");
    EXPECT_EQ(std::strlen(out->c_str()), out->view().size());
  }
}

TEST_F(SrsCommands, DamagedCacheEntry) {
  Builder damaged;
  // The third byte is the item type. No reader knows 0x17, so decoding fails inside rule 0
  // although the cache entry itself is intact.
  damaged.uvarint(1).byte(0).byte(0x17);
  write("work/cache.db", cache_with({{"t", core_saved(srs_file(damaged.bytes()))}}));
  EXPECT_EQ(listed(dir("work"), "", "", "t"), "rule[0]: unknown item type: 0x17");
  EXPECT_EQ(
      srs_match_provider(dir("work"), "", "", "t", "a").error(),
      "rule[0]: unknown item type: 0x17; and local 't.srs' not found" + std::string(kLongTail));
  // The matcher goes on to a local file; the listing does not.
  write("work/rules/t.srs", keyword_rule_set("local"));
  // The same damaged entry is still in the cache; only the local file is new.
  EXPECT_EQ(srs_match_provider(dir("work"), "", "", "t", "local.org"), true);
  EXPECT_EQ(listed(dir("work"), "", "", "t"), "rule[0]: unknown item type: 0x17");
}

TEST_F(SrsCommands, UnreadableCache) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files without permission";
  const fs::path cache = write("work/cache.db", Bytes(100));
  // The cache can be found but not opened. The listing stops with that error, while the matcher
  // falls back to work/t.srs. TearDown can still delete the file, as that depends on the folder's
  // permissions.
  fs::permissions(cache, fs::perms::none);
  write("work/t.srs", keyword_rule_set("local"));
  EXPECT_EQ(listed(dir("work"), "", "", "t"),
            "read '" + cache.string() + "': Permission denied (os error 13)");
  EXPECT_EQ(srs_match_provider(dir("work"), "", "", "t", "local"), true);
}

TEST_F(SrsCommands, FileSearchByStem) {
  std::vector<std::string> stems;
  // Candidates are trimmed, including the wide space U+3000, and lowercased; blank ones and
  // repeats are dropped, so four candidates leave two stems.
  for (const char* candidate : {"\u3000 Foo-Domain \t", "foo-domain", "  ", "GeoSite"}) {
    add_srs_stem(stems, candidate);
  }
  EXPECT_EQ(stems, (std::vector<std::string>{"foo-domain", "geosite"}));
  struct Case {
    const char* file;
    const char* tag;
    bool found;
  };
  // The tag "cn-ip" is tried whole and also as "cn", the part before its last "-". Names and the
  // extension are compared without regard to case, and the extension has to come last.
  const Case cases[] = {
      {"a/b/GEOSITE-CN.SRS", "geosite-cn", true},
      {"a/geosite-cn.srs.bak", "geosite-cn", false},
      {"a/b/c/d/e/f/g/h/cn.srs", "cn-ip", true},     // 8 levels below the base
      {"a/b/c/d/e/f/g/h/i/cn.srs", "cn-ip", false},  // 9 levels
      {"x/foo.srs", "Foo-Domain", true},
      {"x/foo.srs", "Foo-DOMAIN", true},  // up to the last "-"
      {"x/geosite.srs", "geosite-cn", true},
  };
  for (const Case& c : cases) {
    // Files from an earlier case would answer for a later one: the cn.srs at 8 levels would make
    // the case at 9 levels succeed.
    fs::remove_all(root_ / "w");
    write(fs::path("w") / c.file, keyword_rule_set("found"));
    EXPECT_EQ(find_srs_file(dir("w"), "", "", c.tag).has_value(), c.found) << c.file;
  }
  // A link back up the tree does not make the search run on.
  fs::remove_all(root_ / "w");
  fs::create_directories(root_ / "w/a");
  // One link leads to the base and the other to its own parent, so w/a can be reached by endless
  // paths such as w/a/loop/a. Nothing is named "none", so the search cannot stop early at a hit.
  fs::create_directory_symlink(root_ / "w", root_ / "w/a/loop");
  fs::create_directory_symlink(root_ / "w/a", root_ / "w/a/loop2");
  EXPECT_FALSE(find_srs_file(dir("w"), "", "", "none").has_value());
}

// Matching keeps the decoded set; a file written in place (new size or modification time) or
// replaced under the same name is decoded again, and answers with its new content.
TEST_F(SrsCommands, KeptRuleSetFollowsItsFile) {
  // Drops sets that earlier tests in this process may have left, and the counts below are taken
  // relative to a starting value.
  forget_decoded_rule_sets();
  const std::string path = write("rs.srs", keyword_rule_set("alpha")).string();
  const auto set_time = [&](const std::string& p, int seconds) {
    fs::last_write_time(p, fs::file_time_type(std::chrono::seconds(1'700'000'000 + seconds)));
  };
  set_time(path, 0);
  const std::uint64_t start = decoded_rule_set_count();
  EXPECT_EQ(srs_match(path, "alpha.example"), true);
  EXPECT_EQ(srs_match(path, "other.example"), false);
  // Two queries on the unchanged file cost one decode.
  EXPECT_EQ(decoded_rule_set_count(), start + 1);

  struct Case {
    const char* what;
    const char* keyword;
    int seconds;
    bool replace;
  };
  // The cases build on each other, each changing one thing from the file before it. "bravo1" is a
  // letter longer than "alpha" at the same time; "gamma1" keeps that length but moves the time by
  // 5 seconds; "delta1" keeps both and arrives as a different file.
  for (const Case& c :
       {Case{"new size", "bravo1", 0, false}, Case{"same size, new time", "gamma1", 5, false},
        Case{"replaced, same size and time", "delta1", 5, true}}) {
    const std::uint64_t before = decoded_rule_set_count();
    if (c.replace) {
      // The new file is made while the old one still exists, so the two are distinct files; the
      // rename then keeps the modification time set here.
      const std::string fresh = write("fresh.srs", keyword_rule_set(c.keyword)).string();
      set_time(fresh, c.seconds);
      fs::rename(fresh, path);
    } else {
      write("rs.srs", keyword_rule_set(c.keyword));
      // Writing stamps the current time, so the chosen time has to be set afterwards.
      set_time(path, c.seconds);
    }
    EXPECT_EQ(srs_match(path, std::string(c.keyword) + ".example"), true) << c.what;
    EXPECT_EQ(decoded_rule_set_count(), before + 1) << c.what;
  }
}

// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so a
// command that simply opened the path would hang.
TEST_F(SrsCommands, FifoIsRefusedAtOnce) {
  const fs::path fifo = root_ / "pipe.srs";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(srs_match(fifo.string(), "a").error(),
            "read '" + fifo.string() + "': not a regular file");
}

}  // namespace
}  // namespace quelvarin::srs
