// One command call of the page, as the bridge hands it to the application's invoke handler.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.h"

namespace quelvarin::shell {

// A command's answer: its JSON result, or the error text the page shows as it is. Result
// records keep the order in which their fields were written.
using Answer = std::expected<nlohmann::ordered_json, std::string>;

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
