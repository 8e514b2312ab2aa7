#include "common/bounded_json.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace quelvarin {
namespace {

constexpr std::size_t kMaxFormatGrowth = 8;
constexpr std::size_t kFormatAllowance = std::size_t{64} << 10;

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

// Builds the value as the reader's own builder does (a later duplicate member replaces an earlier
// one), and stops the reader at the first array or object nested one level too deep, before the
// text behind it is even read. (The reader's callback form is no use here: it rescans an array at
// the end of every object in it, quadratic work for a long array of objects.)
class DomBuilder {
 public:
  using json = nlohmann::json;

  explicit DomBuilder(int max_depth) : max_depth_(static_cast<std::size_t>(max_depth)) {}

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(json::number_integer_t v) { return value(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return value(v); }
  bool string(json::string_t& v) { return value(std::move(v)); }
  bool binary(json::binary_t& v) { return value(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(json::string_t& name) {
    member_ = &(*open_.back())[name];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    error_ = reader_message(e);
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }
  json take() { return std::move(root_); }

 private:
  bool value(json&& v) {
    place(std::move(v));
    return true;
  }
  // Where the next value goes: the root, the end of the open array, or the member just named.
  json* place(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool open(json&& container) {
    if (open_.size() >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    // The open containers are each the last element of the one before, which cannot grow (and
    // move it) until it is closed.
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  json root_;
  std::vector<json*> open_;
  json* member_ = nullptr;
  bool too_deep_ = false;
  std::string error_;
};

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

std::optional<JsonTextFlaw> json_text_flaw(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return JsonTextFlaw{JsonTextFlaw::Kind::kByteOrderMark, 0};
  std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  return JsonTextFlaw{JsonTextFlaw::Kind::kNulByte, nul};
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text, int max_depth) {
  if (auto flaw = json_text_flaw(text)) {
    if (flaw->kind == JsonTextFlaw::Kind::kByteOrderMark) {
      return std::unexpected(
          "parse error at line 1, column 1: syntax error while parsing value - "
          "a byte-order mark is not JSON");
    }
    std::string_view before = text.substr(0, flaw->offset);
    std::size_t line_start = before.rfind('\n');
    std::size_t column =
        line_start == std::string_view::npos ? flaw->offset + 1 : flaw->offset - line_start;
    return std::unexpected(
        fmt::format("parse error at line {}, column {}: syntax error while parsing value - "
                    "unexpected NUL byte",
                    std::count(before.begin(), before.end(), '\n') + 1, column));
  }
  DomBuilder builder(max_depth);
  const bool parsed =
      nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                /*strict=*/true, /*ignore_comments=*/false);
  if (builder.too_deep()) return std::unexpected(nesting_too_deep(max_depth));
  if (!parsed) return std::unexpected(builder.error());
  return builder.take();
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
