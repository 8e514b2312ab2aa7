// Splits the bytes of a connection into request lines, with a bound on a line's length so that
// a client cannot make root's daemon buffer without end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelvarin::helper {

inline constexpr std::size_t kMaxRequestLine = 64 * 1024;

class LineFramer {
 public:
  explicit LineFramer(std::size_t max_line = kMaxRequestLine) : max_line_(max_line) {}

  enum class Next { kLine, kNeedMore, kTooLong };

  void append(std::string_view bytes) { pending_.append(bytes); }
  // kLine fills `line` with the next line without its line feed.
  Next next(std::string& line);
  // At end of file: the last line without a line feed, when there are pending bytes.
  Next finish(std::string& line);

 private:
  std::size_t max_line_;
  std::string pending_;
  std::size_t scanned_ = 0;
};

}  // namespace quelvarin::helper
