// The limits for outside data: which files are read at all, how deep JSON may nest, and how much
// the indented form may write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/read_file.h"

namespace quelvarin {
namespace {

namespace fs = std::filesystem;

class ReadFileLimits : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("read-limits-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path at(const std::string& name) const { return dir_ / name; }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(at(name), std::ios::binary) << content;
  }
  // A file of `size` bytes that takes no room on disk.
  void sparse(const std::string& name, off_t size) const {
    write(name, "");
    ASSERT_EQ(truncate(at(name).c_str(), size), 0);
  }

  fs::path dir_;
};

TEST_F(ReadFileLimits, ReadsRegularFilesWithinTheCapAndRefusesEverythingElse) {
  write("small.json", "{\"a\": 1}");
  sparse("at-cap", kMaxConfigFileSize);
  sparse("over-cap", kMaxConfigFileSize + 1);
  sparse("huge", off_t{350} << 20);
  write("eleven", "0123456789a");
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_symlink(at("fifo"), at("link-to-fifo"));
  fs::create_symlink(at("small.json"), at("link-to-small"));
  fs::create_directory(at("folder"));

  struct Case {
    fs::path path;
    std::size_t max_size;
    std::string error;  // empty: read
    int error_number = 0;
  };
  const Case cases[] = {
      {at("small.json"), kMaxConfigFileSize, ""},
      {at("link-to-small"), kMaxConfigFileSize, ""},
      {at("at-cap"), kMaxConfigFileSize, ""},
      {at("over-cap"), kMaxConfigFileSize, "file larger than 16 MiB"},
      {at("huge"), kMaxConfigFileSize, "file larger than 16 MiB"},
      {at("eleven"), 10, "file larger than 10 bytes"},
      {at("eleven"), 11, ""},
      // Neither blocks waiting for a writer nor reads an endless stream.
      {at("fifo"), kMaxConfigFileSize, "not a regular file"},
      {at("link-to-fifo"), kMaxConfigFileSize, "not a regular file"},
      {"/dev/zero", kMaxConfigFileSize, "not a regular file"},
      {"/dev/urandom", kMaxConfigFileSize, "not a regular file"},
      {"/dev/null", kMaxConfigFileSize, "not a regular file"},
      {at("folder"), kMaxConfigFileSize, "Is a directory (os error 21)", EISDIR},
      {at("missing"), kMaxConfigFileSize, "No such file or directory (os error 2)", ENOENT},
  };
  for (const Case& c : cases) {
    auto content = read_file(c.path, c.max_size);
    if (c.error.empty()) {
      ASSERT_TRUE(content) << c.path << ": " << content.error().text;
      EXPECT_EQ(content->size(), fs::file_size(c.path)) << c.path;
    } else {
      ASSERT_FALSE(content) << c.path;
      EXPECT_EQ(content.error().text, c.error) << c.path;
      EXPECT_EQ(content.error().error_number, c.error_number) << c.path;
    }
  }
  EXPECT_EQ(read_file(at("small.json")).value(), "{\"a\": 1}");
}

std::string nested(int depth, const std::string& inner = "0") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Arrays and objects by turns, `depth` levels in all.
std::string mixed(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? "[" : "{\"k\": ";
    close.insert(0, i % 2 == 0 ? "]" : "}");
  }
  return open + "0" + close;
}

TEST(BoundedJson, ParsingStopsAtTheNestingCap) {
  struct Case {
    std::string text;
    std::string error;  // empty: parsed; otherwise a part of the error
  };
  const Case cases[] = {
      {nested(kMaxJsonDepth), ""},
      {mixed(kMaxJsonDepth), ""},
      {nested(kMaxJsonDepth + 1), "nesting too deep: more than 64 levels"},
      {mixed(kMaxJsonDepth + 1), "nesting too deep: more than 64 levels"},
      // 200 KB of brackets, once a crash: refused at the first level too many.
      {std::string(200'000, '['), "nesting too deep: more than 64 levels"},
      // Brackets inside strings are text, not nesting.
      {"[\"" + std::string(1000, '[') + "\"]", ""},
      {"{,}", "parse error at line 1, column 2: syntax error while parsing object key"},
      {"{} // comment", "syntax error while parsing value"},
      {"", "syntax error while parsing value"},
  };
  for (const Case& c : cases) {
    auto value = parse_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(value) << c.text.substr(0, 80) << ": " << value.error();
    } else {
      ASSERT_FALSE(value) << c.text.substr(0, 80);
      EXPECT_NE(value.error().find(c.error), std::string::npos) << value.error();
    }
  }
  EXPECT_EQ(parse_json(nested(3, "1"), 2).error(), "nesting too deep: more than 2 levels");
  // One JSON value and nothing else: the reader would skip the mark and stop at the NUL.
  EXPECT_EQ(parse_json("\xEF\xBB\xBF{}").error(),
            "parse error at line 1, column 1: syntax error while parsing value - "
            "a byte-order mark is not JSON");
  EXPECT_EQ(parse_json(std::string("{}\n\0{\"log\": 1}", 14)).error(),
            "parse error at line 2, column 1: syntax error while parsing value - "
            "unexpected NUL byte");
  EXPECT_EQ(parse_json(std::string("[\"a\0\"]", 6)).error(),
            "parse error at line 1, column 4: syntax error while parsing value - "
            "unexpected NUL byte");

  // The value is the reader's own, a later duplicate member included.
  const std::string text =
      R"({"b": [1, -2, 3.5e3, "\u4e2d", null, {}], "a": {"k": 1, "k": [true]}})";
  EXPECT_EQ(parse_json(text).value(), nlohmann::json::parse(text));
  // A long array of objects is read in linear time (the reader's callback form is quadratic
  // here and would not finish).
  std::string objects = "[{}";
  for (int i = 0; i < 1'000'000; ++i) objects += ",{\"a\":[]}";
  EXPECT_EQ(parse_json(objects + "]").value().size(), 1'000'001u);
  EXPECT_EQ(parse_json(nested(3, "1"), 3).value(), nlohmann::json::parse("[[[1]]]"));
}

TEST(BoundedJson, FormattingIsTheIndentedDumpWithinItsLimit) {
  const nlohmann::json values[] = {
      nlohmann::json::parse(R"({"b": [1, 2.5, -3, true, null, "x\u0001\"\\"], "a": {}, "c": [],
                                "d": {"z": {"y": [[], {}]}}, "é": "中文", "big": 18446744073709551615})"),
      nlohmann::json::parse(nested(kMaxJsonDepth)),
      nlohmann::json("bad \xFF utf-8"),
      nlohmann::json::array(),
      nlohmann::json(1.0),
  };
  for (const auto& value : values) {
    auto text = format_json(value, SIZE_MAX);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    // Exactly at the limit it passes; one byte less and it is refused.
    EXPECT_TRUE(format_json(value, text->size()));
    EXPECT_EQ(format_json(value, text->size() - 1).error(),
              "formatted text larger than " + std::to_string(text->size() - 1) + " bytes");
  }

  // A value deeper than any parsed one is refused rather than recursed into.
  nlohmann::json deep = 0;
  for (int i = 0; i <= kMaxJsonDepth; ++i) deep = nlohmann::json::array({std::move(deep)});
  EXPECT_EQ(format_json(deep, SIZE_MAX).error(), "nesting too deep: more than 64 levels");
}

TEST(BoundedJson, TheWorstTextWithinTheCapsCannotMultiplyItsSize) {
  // At the deepest level every short element is written on a line of its own behind 128 blanks:
  // a 30-fold growth that the limit stops.
  std::string text = std::string(kMaxJsonDepth, '[');
  for (int i = 0; i < 100'000; ++i) text += "0,";
  text += "0" + std::string(kMaxJsonDepth, ']');
  auto value = parse_json(text);
  ASSERT_TRUE(value) << value.error();
  const std::size_t limit = formatted_size_limit(text.size());
  EXPECT_LE(limit, 8 * text.size() + (64 << 10));
  auto formatted = format_json(*value, limit);
  ASSERT_FALSE(formatted);
  EXPECT_EQ(formatted.error(), "formatted text larger than " + std::to_string(limit) + " bytes");

  // Real rule-set sources (the same JSON as a configuration's rules), written densely, grow far
  // less when indented: the factor leaves them room.
  const fs::path fixtures = fs::path(QUELVARIN_FIXTURES_DIR) / "srs";
  if (!fs::is_directory(fixtures)) GTEST_SKIP() << fixtures << " is absent";
  for (const char* name : {"ad.json", "cdn.json", "lan.json"}) {
    std::ifstream in(fixtures / name);
    const std::string dense = nlohmann::json::parse(in).dump();
    auto indented = format_json(parse_json(dense).value(), SIZE_MAX);
    ASSERT_TRUE(indented);
    EXPECT_LT(indented->size(), 3 * dense.size()) << name;
  }
}

}  // namespace
}  // namespace quelvarin
