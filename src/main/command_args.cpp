/*
 * Turns a command's payload into typed argument values, or into a rejection text that names the
 * key and the command. Each reader gets its value through lookup, directly or by way of required,
 * then checks the JSON type and copies the value out. lookup gives a bare reason that its caller
 * must wrap with reject; required and to_u32 return texts already wrapped, which are passed on
 * unchanged. The path readers run the text readers first and then look for a NUL.
 */
#include "main/command_args.h"

#include <fmt/format.h>
#include <cmath>

namespace quelvarin {
namespace {

// Rust-style debug quoting of a string, as the JSON reader's messages show it.
std::string debug_quote(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative, pass the test for control
  // characters and get escaped; they are copied as they are.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Keeps a float distinct from an integer in the message: the text "1" becomes "1.0", while "1.5"
// and "1e+30" stay as they are, and so do infinity and NaN.
std::string format_float(double value) {
  std::string text = fmt::format("{}", value);
  if (std::isfinite(value) && text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

// Reads the key's value; `nullable` arguments take a missing key or null as none.
std::expected<const nlohmann::json*, std::string> required(const CommandArgs& args,
                                                           std::string_view key,
                                                           std::string_view expected) {
  auto value = args.lookup(key);
  if (!value) return std::unexpected(args.reject(key, value.error()));
  // This tests the pointer inside the expected: null means the key is missing. An explicit JSON
  // null is a valid pointer to a null value and gets the invalid type text below instead.
  if (*value == nullptr) {
    return std::unexpected(
        args.reject(key, fmt::format("command {} missing required key {}", args.command(), key)));
  }
  if ((*value)->is_null())
    return std::unexpected(args.reject(key, invalid_type(**value, expected)));
  // Points into the payload, so the caller must copy what it needs to keep.
  return *value;
}

// Range check without conversion from other types: 4294967295 passes, 4294967296 and -1 are an
// invalid value, and 1.0 or "1" is an invalid type.
std::expected<std::uint32_t, std::string> to_u32(const CommandArgs& args, std::string_view key,
                                                 const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= 0xffffffffu) return static_cast<std::uint32_t>(n);
    return std::unexpected(
        args.reject(key, fmt::format("invalid value: integer `{}`, expected u32", n)));
  }
  // True for both integer kinds in nlohmann::json, but unsigned values have returned above, so
  // only signed ones get here and a 64-bit signed read cannot overflow.
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= 0xffffffffll) return static_cast<std::uint32_t>(n);
    return std::unexpected(
        args.reject(key, fmt::format("invalid value: integer `{}`, expected u32", n)));
  }
  return std::unexpected(args.reject(key, invalid_type(value, "u32")));
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case nlohmann::json::value_t::string:
      return "string " + debug_quote(value.get<std::string>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::binary:
      return "byte array";
    // Objects end up here.
    default:
      return "map";
  }
}

std::expected<const nlohmann::json*, std::string> CommandArgs::lookup(std::string_view key) const {
  const auto* json = std::get_if<nlohmann::json>(&payload_);
  if (json == nullptr) {
    return std::unexpected(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command_, key));
  }
  // A JSON payload that is not an object, such as null or an array, counts as one without keys:
  // optional arguments read as none and required ones as missing.
  if (!json->is_object()) return nullptr;
  auto it = json->find(key);
  // The address stays valid only as long as the payload, which this class refers to and does not
  // own.
  return it == json->end() ? nullptr : &*it;
}

// For example, the text "3" sent as count to http_ping gives: invalid args `count` for command
// `http_ping`: invalid type: string "3", expected u32.
std::string CommandArgs::reject(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::expected<std::string, std::string> Text::read(const CommandArgs& args) const {
  auto value = required(args, key, "a string");
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string())
    return std::unexpected(args.reject(key, invalid_type(**value, "a string")));
  return (*value)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> OptionalText::read(
    const CommandArgs& args) const {
  auto value = args.lookup(key);
  if (!value) return std::unexpected(args.reject(key, value.error()));
  // The pointer test must come first, as it guards the dereference. Missing and null both read as
  // none, but a value of the wrong type is still rejected.
  if (*value == nullptr || (*value)->is_null()) return std::nullopt;
  if (!(*value)->is_string())
    return std::unexpected(args.reject(key, invalid_type(**value, "a string")));
  return (*value)->get<std::string>();
}

namespace {

// A NUL would cut the path short at the system call, so that another file is used.
std::string nul_in_path(const CommandArgs& args, std::string_view key) {
  return args.reject(key, "a path may not contain a NUL character");
}

}  // namespace

std::expected<std::string, std::string> PathText::read(const CommandArgs& args) const {
  auto text = Text{key}.read(args);
  // A JSON string can carry a NUL as an escape, and find sees it because std::string keeps its
  // length separately. Nothing else is checked: an empty or relative path passes.
  if (text && text->find('\0') != std::string::npos) return std::unexpected(nul_in_path(args, key));
  return text;
}

std::expected<std::optional<std::string>, std::string> OptionalPathText::read(
    const CommandArgs& args) const {
  auto text = OptionalText{key}.read(args);
  // Three states are told apart in order: a failed read, a successful read of none, and a text.
  // Only the last can be searched; the other two are returned as they came.
  if (text && *text && (*text)->find('\0') != std::string::npos) {
    return std::unexpected(nul_in_path(args, key));
  }
  return text;
}

std::expected<std::uint32_t, std::string> U32::read(const CommandArgs& args) const {
  auto value = required(args, key, "u32");
  if (!value) return std::unexpected(value.error());
  return to_u32(args, key, **value);
}

std::expected<std::optional<std::uint32_t>, std::string> OptionalU32::read(
    const CommandArgs& args) const {
  auto value = args.lookup(key);
  if (!value) return std::unexpected(args.reject(key, value.error()));
  if (*value == nullptr || (*value)->is_null()) return std::nullopt;
  // Once a value is present, the same range rules apply as for the required kind, so a bad number
  // is an error and not none.
  return to_u32(args, key, **value);
}

std::expected<bool, std::string> Bool::read(const CommandArgs& args) const {
  auto value = required(args, key, "a boolean");
  if (!value) return std::unexpected(value.error());
  // There is no coercion: 0, 1 and "true" are rejected.
  if (!(*value)->is_boolean())
    return std::unexpected(args.reject(key, invalid_type(**value, "a boolean")));
  return (*value)->get<bool>();
}

}  // namespace quelvarin
