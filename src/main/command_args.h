// Decoding of a command's arguments from the page's payload, with the rejection texts the page
// shows: "invalid args `{key}` for command `{command}`: {reason}".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "shell/invocation.h"

namespace quelvarin {

class CommandArgs;

// One argument to decode: its key, kind and whether it may be missing or null.
struct Text {
  using value_type = std::string;
  std::string_view key;
  std::expected<value_type, std::string> read(const CommandArgs& args) const;
};
struct OptionalText {
  using value_type = std::optional<std::string>;
  std::string_view key;
  std::expected<value_type, std::string> read(const CommandArgs& args) const;
};
// A path: a text that may not hold a NUL, which would cut it short at the system call and so
// name another file.
struct PathText {
  using value_type = std::string;
  std::string_view key;
  std::expected<value_type, std::string> read(const CommandArgs& args) const;
};
struct OptionalPathText {
  using value_type = std::optional<std::string>;
  std::string_view key;
  std::expected<value_type, std::string> read(const CommandArgs& args) const;
};
struct U32 {
  using value_type = std::uint32_t;
  std::string_view key;
  std::expected<value_type, std::string> read(const CommandArgs& args) const;
};
struct OptionalU32 {
  using value_type = std::optional<std::uint32_t>;
  std::string_view key;
  std::expected<value_type, std::string> read(const CommandArgs& args) const;
};
struct Bool {
  using value_type = bool;
  std::string_view key;
  std::expected<value_type, std::string> read(const CommandArgs& args) const;
};

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const shell::Payload& payload)
      : command_(command), payload_(payload) {}

  // Decodes the arguments in the order given; the first failure is the answer.
  template <class... Specs>
  std::expected<std::tuple<typename Specs::value_type...>, std::string> decode(
      const Specs&... specs) const {
    std::tuple<std::optional<typename Specs::value_type>...> values;
    std::string error;
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (... && read_one(specs, std::get<I>(values), error));
    }
    (std::index_sequence_for<Specs...>{});
    if (!ok) return std::unexpected(std::move(error));
    return std::apply([](auto&... v) { return std::tuple{std::move(*v)...}; }, values);
  }

  // The value of a key: nullptr when missing; a reason text when the payload is not JSON.
  std::expected<const nlohmann::json*, std::string> lookup(std::string_view key) const;
  std::string reject(std::string_view key, std::string_view reason) const;
  std::string_view command() const { return command_; }

 private:
  template <class Spec, class Value>
  bool read_one(const Spec& spec, std::optional<Value>& out, std::string& error) const {
    auto value = spec.read(*this);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    out = std::move(*value);
    return true;
  }

  std::string_view command_;
  const shell::Payload& payload_;
};

// The JSON reader's description of an unexpected value: "string \"x\"", "integer `-1`", "null".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace quelvarin
