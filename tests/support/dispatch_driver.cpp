// Calls one command of the dispatcher without a window and prints its answer as one JSON line:
// {"ok": <result>} or {"error": "<text>"}; {"not_found": true} for an unknown name.
//
//   dispatch-driver <command> [<JSON payload>]     (payload "{}" by default; "@bytes" sends raw
//                                                 bytes instead of a JSON object)
//
// QUELVARIN_TEST_APP_EXE names the application executable the driver stands in for (the
// service installation sends the running executable's path to the daemon, which accepts only
// the application beside it in its bundle).
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>

#include "headless_app.h"
#include "main/dispatcher.h"
#include "platform/current_exe.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <command> [<JSON payload>|@bytes]\n", argv[0]);
    return 2;
  }
  if (const char* exe = std::getenv("QUELVARIN_TEST_APP_EXE"); exe != nullptr && *exe != '\0') {
    quelvarin::platform::detail::set_current_exe_for_tests(exe);
  }
  std::string payload_text = argc > 2 ? argv[2] : "{}";
  quelvarin::shell::Payload payload;
  if (payload_text == "@bytes") {
    payload = std::vector<std::uint8_t>{1, 2, 3};
  } else {
    auto json = nlohmann::json::parse(payload_text, nullptr, false);
    if (json.is_discarded()) {
      std::fprintf(stderr, "payload is not JSON\n");
      return 2;
    }
    payload = std::move(json);
  }

  auto app = std::make_shared<quelvarin::testing::HeadlessApp>();
  std::promise<quelvarin::shell::Answer> answered;
  auto result = answered.get_future();
  quelvarin::shell::Invocation invocation{
      argv[1], std::move(payload), app,
      quelvarin::shell::Responder(
          [&answered](quelvarin::shell::Answer a) { answered.set_value(std::move(a)); })};
  if (!quelvarin::dispatch_command(std::move(invocation))) {
    std::cout << R"({"not_found":true})" << std::endl;
    return 0;
  }
  // Synchronous commands have answered already; asynchronous ones answer from the run time.
  while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    app->drain_main_thread(20, 10);
  }
  quelvarin::shell::Answer answer = result.get();
  if (answer) {
    std::cout << R"({"ok":)" << answer->dump() << "}" << std::endl;
  } else {
    std::cout << nlohmann::ordered_json{{"error", answer.error()}}.dump(
                     -1, ' ', false, nlohmann::json::error_handler_t::replace)
              << std::endl;
  }
  return 0;
}
