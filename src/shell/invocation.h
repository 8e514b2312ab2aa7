// One command call of the page, as the bridge hands it to the application's invoke handler.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "shell/app.h"

namespace quelvarin::shell {

// A command's result: a JSON value, or JSON text already written (a large result written
// straight from its source). Records keep their fields in declared order; generic JSON values
// arrive with their keys already sorted.
class AnswerValue {
 public:
  AnswerValue() = default;
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, AnswerValue> &&
           !std::is_same_v<std::remove_cvref_t<T>, JsonText> &&
           std::is_constructible_v<nlohmann::ordered_json, T>) AnswerValue(T&& value)
      : value_(std::in_place_index<0>, std::forward<T>(value)) {}
  AnswerValue(JsonText text) : value_(std::move(text)) {}

  // The value, or nullptr for a text.
  const nlohmann::ordered_json* tree() const { return std::get_if<0>(&value_); }
  // The text, or nullptr for a value.
  const JsonText* text() const { return std::get_if<1>(&value_); }
  // The text the page receives.
  std::string dump() const {
    if (const JsonText* text = this->text()) return std::string(text->view());
    return std::get<0>(value_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

 private:
  std::variant<nlohmann::ordered_json, JsonText> value_;
};

// A command's answer: its result, or the error text the page shows as it is.
using Answer = std::expected<AnswerValue, std::string>;

// Normally a JSON object of arguments; the bridge can also carry raw bytes.
using Payload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// Takes exactly one answer. A responder dropped without answering rejects the call, so the page
// never waits forever.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;

  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Responder& operator=(Responder&& other) noexcept {
    if (this != &other) {
      drop();
      sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() { drop(); }

  void answer(Answer answer) {
    if (Sink sink = std::exchange(sink_, nullptr)) sink(std::move(answer));
  }
  void resolve(nlohmann::json value) { answer(std::move(value)); }
  void reject(std::string text) { answer(std::unexpected(std::move(text))); }
  bool answered() const { return !sink_; }

 private:
  void drop() { reject("the command ended without an answer"); }

  Sink sink_;
};

struct Invocation {
  std::string command;
  Payload payload;
  std::shared_ptr<App> app;
  Responder responder;
};

}  // namespace quelvarin::shell
