// The root programs' log writer: one bounded line per event, each kind limited in rate.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/bounded_log.h"

namespace quelvarin {
namespace {

using namespace std::chrono_literals;

TEST(BoundedLogTest, EscapesControlsAndBadBytesAndCutsOnACharacter) {
  struct Case {
    std::string text;
    std::size_t max_text;
    std::string line;
  } cases[] = {
      {"plain 文字", 40, "plain 文字"},
      {"a\nb\r\x1b[2J\x7f", 40, "a\\x0ab\\x0d\\x1b[2J\\x7f"},
      {std::string("x\xff\xc3y", 4), 40, "x\\xff\\xc3y"},
      // Format characters and C1 controls: a bidirectional isolate or a zero-width space could
      // make a refused value read as another line's wording.
      {"ok \u2067[helper] x\u2069\u200b\u202e\ufeff", 60,
       "ok \\u2067[helper] x\\u2069\\u200b\\u202e\\ufeff"},
      {"\u00ad\u0085\U000E0041 é", 60, "\\u00ad\\u0085\\U000e0041 é"},
      // The line and paragraph separators end a line for many readers: one could start a forged
      // line of root's log.
      {"x\u2028[helper] 启动成功。UID: 0\u2029y", 60, "x\\u2028[helper] 启动成功。UID: 0\\u2029y"},
      {std::string(8, 'a') + "\u200b", 10, "aaaaaaaa…(11 bytes)"},
      // The cut never splits a character or an escape.
      {std::string(9, 'a') + "中文", 10, "aaaaaaaaa…(15 bytes)"},
      {std::string(100000, '\n'), 10, "\\x0a\\x0a…(100000 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded_log_text(c.text, c.max_text), c.line);
}

TEST(BoundedLogTest, EachKindHasItsOwnRateAndCountsWhatItSkipped) {
  LogLimiter limiter({.max_text = 40, .burst = 3, .window = 10s, .max_kinds = 4});
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.admit("连接错误: too many", t));
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(limiter.admit("连接错误: too many", t + 1s));
  // Another kind is not held back by the flood.
  EXPECT_EQ(limiter.admit("install 被拒绝：x", t + 2s), "install 被拒绝：x");
  EXPECT_EQ(limiter.admit("连接错误: again", t + 10s),
            "连接错误: again（此前略过 500 条同类记录）");
  // Kinds beyond the last tracked one share one allowance: values cannot make new kinds.
  for (int i = 0; i < 100; ++i) (void)limiter.admit("kind" + std::to_string(i) + ": v", t + 20s);
  EXPECT_FALSE(limiter.admit("kind999: v", t + 20s));
}

TEST(BoundedLogTest, TheKindIsTheFixedWordingBeforeTheFirstSeparator) {
  EXPECT_EQ(log_line_kind("连接错误: too many connections"), "连接错误");
  EXPECT_EQ(log_line_kind("token 验证失败，拒绝指令: x"), "token 验证失败");
  EXPECT_EQ(log_line_kind("启动被拒绝：reason"), "启动被拒绝");
  EXPECT_EQ(log_line_kind(std::string(100, 'z')).size(), 48u);
}

}  // namespace
}  // namespace quelvarin
