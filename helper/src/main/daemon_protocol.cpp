#include "daemon_protocol.h"

#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "common/bounded_json.h"

namespace quelvarin::helper {
namespace {

// The reader's own message reads "... parse error at line L, column C: syntax error while
// parsing CONTEXT - DETAIL"; turned into a short description in the binding form.
std::string describe_parse_error(const nlohmann::json::parse_error& error) {
  static const std::regex kShape(
      R"(at line (\d+), column (\d+): syntax error while parsing ([a-z ]+) - (.*)$)");
  // The message quotes the last token read, which can be most of a long line: cut it out before
  // matching, so the pattern only ever sees a short text (the regex engine recurses per char).
  std::string what = error.what();
  if (auto last_read = what.find("; last read:"); last_read != std::string::npos) {
    std::string expected;
    if (auto at = what.rfind("; expected "); at != std::string::npos && at > last_read) {
      expected = what.substr(at, 200);
    }
    what.erase(last_read);
    what += expected;
  }
  if (what.size() > 1024) what.resize(1024);
  std::smatch match;
  if (!std::regex_search(what, match, kShape)) {
    return fmt::format("invalid JSON at line 1 column {}", error.byte);
  }
  std::string context = match[3];
  std::string detail = match[4];
  if (auto last_read = detail.find("; last read:"); last_read != std::string::npos) {
    std::string rest = detail.substr(last_read);
    detail.erase(last_read);
    if (auto expected = rest.find("; expected "); expected != std::string::npos) {
      detail += rest.substr(expected);
    }
  }
  std::string description;
  if (detail.starts_with("unexpected end of input")) {
    description = context == "value" ? "EOF while parsing a value" : "EOF while parsing " + context;
  } else if (detail.find("; expected end of input") != std::string::npos) {
    description = "trailing characters";
  } else if (detail.starts_with("invalid string: ")) {
    description = detail;
  } else if (context == "value") {
    description = "expected value";
  } else if (auto expected = detail.find("expected "); expected != std::string::npos) {
    description = detail.substr(expected);
  } else {
    description = detail;
  }
  return fmt::format("{} at line {} column {}", description, std::string(match[1]),
                     std::string(match[2]));
}

// Where the reader stopped on a malformed line, as a byte count: the reader reports a number
// too large for a double as out_of_range, which carries no position of its own.
class ErrorPosition final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::size_t position = 0;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t at, const std::string&,
                   const nlohmann::detail::exception&) override {
    position = at;
    return false;
  }
};

std::string position_text(std::string_view line, std::size_t position) {
  std::string_view read = line.substr(0, std::min(position, line.size()));
  auto last_feed = read.rfind('\n');
  std::size_t column =
      last_feed == std::string_view::npos ? read.size() : read.size() - last_feed - 1;
  return fmt::format("line {} column {}", std::count(read.begin(), read.end(), '\n') + 1, column);
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_request_json(std::string_view line) {
  // A request line is one JSON value and nothing else. The texts are the daemon's own, so it
  // reads the line itself rather than through parse_json.
  auto flaw = json_text_flaw(line);
  if (flaw && flaw->kind == JsonTextFlaw::Kind::kByteOrderMark) {
    return std::unexpected("expected value at line 1 column 1");
  }
  try {
    nlohmann::json value = nlohmann::json::parse(line);
    // A NUL inside a string is refused by the reader, so one here follows the value.
    if (flaw)
      return std::unexpected("trailing characters at " + position_text(line, flaw->offset + 1));
    return value;
  } catch (const nlohmann::json::parse_error& error) {
    return std::unexpected(describe_parse_error(error));
  } catch (const nlohmann::json::out_of_range&) {
    // A number beyond a double's range is a malformed line like any other, not a fault.
    ErrorPosition where;
    (void)nlohmann::json::sax_parse(line, &where);
    return std::unexpected("number out of range at " + position_text(line, where.position));
  }
}

bool token_matches(std::string_view given, std::string_view stored) {
  if (stored.empty() || given.size() != stored.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    difference = difference | static_cast<unsigned char>(given[i] ^ stored[i]);
  }
  return difference == 0;
}

}  // namespace quelvarin::helper
