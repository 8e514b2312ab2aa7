/*
 * Sends named commands with JSON or byte payloads to dispatch_command on a HeadlessApp and
 * compares the answers that come back. call() builds the invocation, waits on a future and returns
 * an Outcome; error_of() flattens that Outcome into one string for text comparisons. The
 * concurrent test dispatches directly so that it need not wait between calls, and some later tests
 * use shell::Answer and shell::Responder on their own. CLOSE_TO_TRAY is global state, so the test
 * that changes it ends with it set to true.
 */
#include "main/dispatcher.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "headless_app.h"
#include "main/window_handlers.h"

namespace quelvarin {
namespace {

using nlohmann::json;

// When taken is false, answer holds the "not found" rejection that call() itself supplies, so a
// test about unknown names must look at taken.
struct Outcome {
  bool taken = false;
  shell::Answer answer;
};

// Blocks until the command has answered. The responder holds references to locals of this
// function, so the wait has to come before the return.
Outcome call(const std::string& name, shell::Payload payload) {
  auto app = std::make_shared<testing::HeadlessApp>();
  std::promise<shell::Answer> answered;
  auto future = answered.get_future();
  int answers = 0;
  shell::Invocation invocation{name, std::move(payload), app,
                               shell::Responder([&](shell::Answer a) {
                                 // The count goes up before set_value, and future.get()
                                 // synchronises with set_value, so the check of answers sees the
                                 // increment even when the answer comes from another thread.
                                 ++answers;
                                 answered.set_value(std::move(a));
                               })};
  Outcome out;
  // std::move is just a cast. The branch below uses invocation again, so this relies on
  // dispatch_command leaving it intact when it returns false.
  out.taken = dispatch_command(std::move(invocation));
  if (!out.taken) {
    // An unknown name is left to the shell, responder and all.
    EXPECT_FALSE(invocation.responder.answered());
    // Rejecting fulfils the promise, so the wait and the one-answer check below work for unknown
    // names too.
    invocation.responder.reject("not found");
  }
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  out.answer = future.get();
  EXPECT_EQ(answers, 1);
  return out;
}

std::string error_of(const std::string& name, const json& payload) {
  Outcome out = call(name, payload);
  EXPECT_TRUE(out.taken) << name;
  // The "(ok) " prefix keeps an unexpected success from matching an expected error text. A null
  // result becomes "(ok) null".
  return out.answer ? "(ok) " + out.answer->dump() : out.answer.error();
}

TEST(Dispatcher, SurfaceHasTheTwentyNineNamesWithTheirModes) {
  auto surface = command_surface();
  ASSERT_EQ(surface.size(), 29u);
  std::vector<std::string> sync;
  for (const auto& command : surface) {
    if (command.mode == CommandMode::kSync) sync.emplace_back(command.name);
  }
  // Vector comparison depends on order, so sorting first leaves the order of the command table
  // free to change.
  std::sort(sync.begin(), sync.end());
  EXPECT_EQ(sync, (std::vector<std::string>{"set_close_to_tray", "set_self_proxy", "srs_match",
                                            "srs_match_provider"}));
}

// The near misses cover a trailing space, changed case, a missing last letter, an empty name, a
// bare prefix of srs_match and a trailing newline. A lookup that trims, folds case or matches
// prefixes would fail here.
TEST(Dispatcher, NamesMatchExactlyOrAreLeftToTheShell) {
  for (std::string name : {"service_status ", "Service_Status", "service_statu", "", "srs",
                           "plugin:window|show", "service_status\n"}) {
    EXPECT_FALSE(call(name, json::object()).taken) << name;
  }
}

// Pins the full error texts, which tell three failures apart. An absent key is "missing required
// key", while a null is present and so has an invalid type. For a u32, an integer outside 0 to
// 4294967295 is an invalid value (-1 and 4294967296), but "3" and 1.5 are invalid types.
TEST(Dispatcher, ArgumentRejectionTexts) {
  struct Case {
    const char* command;
    json payload;
    const char* expected;
  };
  const Case cases[] = {
      {"set_close_to_tray", json::object(),
       "invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray missing "
       "required key enabled"},
      {"set_close_to_tray",
       {{"enabled", "yes"}},
       "invalid args `enabled` for command `set_close_to_tray`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"set_close_to_tray",
       {{"enabled", nullptr}},
       "invalid args `enabled` for command `set_close_to_tray`: invalid type: null, expected a "
       "boolean"},
      {"http_ping",
       {{"url", "http://x"}, {"count", "3"}},
       "invalid args `count` for command `http_ping`: invalid type: string \"3\", expected u32"},
      {"http_ping",
       {{"url", "http://x"}, {"count", -1}},
       "invalid args `count` for command `http_ping`: invalid value: integer `-1`, expected u32"},
      {"http_ping",
       {{"url", "http://x"}, {"count", 4294967296}},
       "invalid args `count` for command `http_ping`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"http_ping",
       {{"url", "http://x"}, {"count", 1.5}},
       "invalid args `count` for command `http_ping`: invalid type: floating point `1.5`, expected "
       "u32"},
      {"http_ping",
       {{"count", 1}},
       "invalid args `url` for command `http_ping`: command http_ping missing required key url"},
      {"read_config",
       {{"path", 5}},
       "invalid args `path` for command `read_config`: invalid type: integer `5`, expected a "
       "string"},
      {"read_config",
       {{"path", json::array()}},
       "invalid args `path` for command `read_config`: invalid type: sequence, expected a string"},
      {"read_config",
       {{"path", json::object()}},
       "invalid args `path` for command `read_config`: invalid type: map, expected a string"},
      {"service_install",
       {{"serviceName", "s"},
        {"singboxPath", "/b"},
        {"configPath", "/c"},
        {"workingDir", "/w"},
        {"startupDelaySeconds", "5"}},
       "invalid args `startupDelaySeconds` for command `service_install`: invalid type: string "
       "\"5\", expected u32"},
      {"dns_query",
       {{"domain", "a"}, {"recordType", "A"}, {"server", 53}},
       "invalid args `server` for command `dns_query`: invalid type: integer `53`, expected a "
       "string"},
      // Arguments are decoded in table order: the first failure is the one reported.
      {"write_config",
       {{"content", 1}},
       "invalid args `path` for command `write_config`: command write_config missing required key "
       "path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.command, c.payload), c.expected) << c.command << " " << c.payload;
  }
}

TEST(Dispatcher, BytesPayloadIsRejectedOnlyWhereArgumentsAreRead) {
  Outcome out = call("read_config", std::vector<std::uint8_t>{1, 2});
  ASSERT_FALSE(out.answer);
  EXPECT_EQ(out.answer.error(),
            "invalid args `path` for command `read_config`: command read_config expected a value "
            "for key path but the IPC call used a bytes payload");
  // A command without page arguments reads nothing, so the payload does not matter.
  Outcome none = call("helper_running", std::vector<std::uint8_t>{1, 2});
  ASSERT_TRUE(none.answer);
  // The test pins the type and not the value, since whether the helper runs depends on the
  // machine.
  EXPECT_TRUE(none.answer->tree()->is_boolean());
}

TEST(Dispatcher, OptionalArgumentsAcceptMissingNullAndExtraKeys) {
  // An empty domain fails in the command itself, after decoding, so nothing is queried.
  for (const json& payload :
       {json{{"domain", ""}, {"recordType", "A"}},
        json{{"domain", ""}, {"recordType", "A"}, {"server", nullptr}, {"extra", 1}}}) {
    // The command still ends in an error of its own, so the test looks for the absence of the
    // decoding prefix and not for success.
    std::string text = error_of("dns_query", payload);
    EXPECT_EQ(text.find("invalid args"), std::string::npos) << text;
  }
  // Here the optional delay is a number, 7, and decodes; the string "5" is rejected in the table
  // above. How the install itself ends is left open.
  std::string install = error_of("service_install", {{"serviceName", "s"},
                                                     {"singboxPath", "/b"},
                                                     {"configPath", "/c"},
                                                     {"workingDir", "/w"},
                                                     {"startupDelaySeconds", 7}});
  EXPECT_EQ(install.find("invalid args"), std::string::npos) << install;
}

// The flag starts as true so that the first call has a visible effect.
TEST(Dispatcher, SetCloseToTrayWritesTheFlagOnlyWhenDecoded) {
  CLOSE_TO_TRAY = true;
  EXPECT_EQ(error_of("set_close_to_tray", {{"enabled", false}}), "(ok) null");
  EXPECT_FALSE(CLOSE_TO_TRAY);
  // The integer 1 is not a boolean. Were it taken as true, or the flag written before the check,
  // CLOSE_TO_TRAY would turn true here.
  error_of("set_close_to_tray", {{"enabled", 1}});
  EXPECT_FALSE(CLOSE_TO_TRAY);
  error_of("set_close_to_tray", {{"enabled", true}});
  EXPECT_TRUE(CLOSE_TO_TRAY);
}

TEST(Dispatcher, ConcurrentCallsOfOneCommandAreEachAnswered) {
  auto app = std::make_shared<testing::HeadlessApp>();
  constexpr int kCalls = 16;
  // Sized once and never resized, because the responders index into this vector by reference while
  // commands may still be running.
  std::vector<std::promise<shell::Answer>> answers(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(dispatch_command(shell::Invocation{
        "service_status", json{{"serviceName", "s" + std::to_string(i)}}, app,
        shell::Responder([&answers, i](shell::Answer a) { answers[i].set_value(std::move(a)); })}));
  }
  // Waiting starts after the whole batch is dispatched. A success or an error both count as an
  // answer, as the content is not examined.
  for (auto& answer : answers) {
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

TEST(Answer, RecordsKeepTheirFieldOrderAndGenericValuesStaySorted) {
  nlohmann::ordered_json record;
  record["state"] = "running";
  // "pid" sorts before "state", so the expected text shows insertion order and not key order.
  record["pid"] = 42;
  shell::Answer from_record = nlohmann::ordered_json(record);
  EXPECT_EQ(from_record->dump(), R"({"state":"running","pid":42})");
  json generic = {{"z", 1}, {"a", 2}};
  // Plain json has already sorted its keys, and the conversion copies them in that order, so "a"
  // comes before "z" although "z" was listed first.
  shell::Answer from_generic = nlohmann::ordered_json(generic);
  EXPECT_EQ(from_generic->dump(), R"({"a":2,"z":1})");
}

// A long text result (here a configuration file) goes out as JSON text, never as a value the
// bridge writes again, and the page reads exactly what the value's dump would have written.
TEST(Answer, LongTextsGoOutAsTheDumpsText) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("dispatcher-long-" + std::to_string(getpid()));
  std::string content;
  // Repeats a line with quotes, backslashes, control bytes and multi-byte UTF-8 until it passes
  // 100,000 bytes, so that escaping is tested at length. The counter makes the lines differ.
  for (int i = 0; content.size() < 100'000; ++i) {
    content +=
        "{\"k\": \"a\\\\b\"}\t\x01\x1f caf\xC3\xA9 \xE4\xB8\xAD " + std::to_string(i) + "\r\n";
  }
  // The temporary stream closes at the end of the statement, so the data is on file before
  // read_config opens it. The second write truncates the same path, which is fine because call()
  // has already waited for the first answer.
  std::ofstream(path, std::ios::binary) << content;
  Outcome long_text = call("read_config", json{{"path", path.string()}});
  std::ofstream(path, std::ios::binary) << "{}";
  Outcome short_text = call("read_config", json{{"path", path.string()}});
  // Removed before the ASSERT lines, which return early on failure and would leave the file
  // behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(long_text.answer) << long_text.answer.error();
  ASSERT_NE(long_text.answer->text(), nullptr);
  // The expected text is compact, keeps non-ASCII characters unescaped and replaces invalid UTF-8
  // instead of throwing.
  EXPECT_EQ(long_text.answer->dump(),
            nlohmann::ordered_json(content).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace));
  ASSERT_TRUE(short_text.answer) << short_text.answer.error();
  ASSERT_NE(short_text.answer->tree(), nullptr);
  // The file's content comes back as a JSON string holding two characters, not as an empty object.
  EXPECT_EQ(short_text.answer->dump(), R"("{}")");
}

TEST(Responder, DroppedWithoutAnswerRejectsOnce) {
  int calls = 0;
  std::string text;
  {
    shell::Responder responder([&](shell::Answer a) {
      ++calls;
      text = a.error();
    });
    // Both objects are destroyed at the end of this block. The moved-from one has to stay silent,
    // or calls would reach 2.
    shell::Responder moved = std::move(responder);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(text, "the command ended without an answer");
}

}  // namespace
}  // namespace quelvarin
