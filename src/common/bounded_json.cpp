#include "common/bounded_json.h"

#include <fmt/format.h>

namespace quelvarin {
namespace {

constexpr std::size_t kMaxFormatGrowth = 8;
constexpr std::size_t kFormatAllowance = std::size_t{64} << 10;

struct TooDeep {};

std::string nesting_too_deep(int max_depth) {
  return fmt::format("nesting too deep: more than {} levels", max_depth);
}

std::string reader_message(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (auto close = text.find("] "); text.starts_with('[') && close != text.npos) {
    text.remove_prefix(close + 2);
  }
  return std::string(text);
}

std::string scalar_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class Formatter {
 public:
  explicit Formatter(std::size_t max_size) : max_size_(max_size) {}

  // Recursion is safe here: its depth is capped before it starts.
  bool write(const nlohmann::json& value, int depth) {
    const bool is_object = value.is_object();
    if (!is_object && !value.is_array()) return append(scalar_text(value));
    if (value.empty()) return append(is_object ? "{}" : "[]");
    if (depth >= kMaxJsonDepth) {
      error_ = nesting_too_deep(kMaxJsonDepth);
      return false;
    }
    if (!append(is_object ? "{\n" : "[\n")) return false;
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first && !append(",\n")) return false;
      first = false;
      if (!indent(depth + 1)) return false;
      if (is_object && !(append(scalar_text(nlohmann::json(it.key()))) && append(": "))) {
        return false;
      }
      if (!write(*it, depth + 1)) return false;
    }
    return append("\n") && indent(depth) && append(is_object ? "}" : "]");
  }

  std::string take() { return std::move(out_); }
  const std::string& error() const { return error_; }

 private:
  bool indent(int depth) {
    if (!fits(static_cast<std::size_t>(depth) * 2)) return false;
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    return true;
  }
  bool append(std::string_view text) {
    if (!fits(text.size())) return false;
    out_.append(text);
    return true;
  }
  bool fits(std::size_t more) {
    if (out_.size() + more <= max_size_) return true;
    error_ = fmt::format("formatted text larger than {} bytes", max_size_);
    return false;
  }

  std::size_t max_size_;
  std::string out_;
  std::string error_;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_json(std::string_view text, int max_depth) {
  // The reader itself keeps its nesting on the heap; what it builds is checked as it goes, so a
  // hostile text stops at the first level too many instead of filling memory first.
  auto guard = [max_depth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= max_depth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, guard);
  } catch (const TooDeep&) {
    return std::unexpected(nesting_too_deep(max_depth));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(reader_message(e));
  }
}

std::size_t formatted_size_limit(std::size_t input_size) {
  return input_size * kMaxFormatGrowth + kFormatAllowance;
}

std::expected<std::string, std::string> format_json(const nlohmann::json& value,
                                                    std::size_t max_size) {
  Formatter formatter(max_size);
  if (!formatter.write(value, 0)) return std::unexpected(formatter.error());
  return formatter.take();
}

}  // namespace quelvarin
