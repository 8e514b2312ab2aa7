/*
 * Turns one request line into an outcome in two stages: screen parses and refuses, run calls the
 * handler and wraps its reply. An empty answer from screen means that the command may run, and
 * only then are the command and request beside it filled in. run checks neither the token nor the
 * service name, so it must be given only what screen has let through.
 */
#include "request_dispatcher.h"

#include <fmt/format.h>

#include "common/utf8.h"
#include "helper_log.h"
#include "text_util.h"

namespace quelvarin::helper {

LineOutcome RequestDispatcher::handle_line(std::string_view line) {
  ScreenedLine screened = screen(line);
  if (screened.answer) return std::move(*screened.answer);
  return run(screened.command, screened.request);
}

ScreenedLine RequestDispatcher::screen(std::string_view line) {
  auto answer = [](const nlohmann::json& reply) {
    return ScreenedLine{LineOutcome{wire_line(reply), false}};
  };
  // Invalid UTF-8 or a blank line ends the connection without a reply; bad JSON, further down,
  // gets an error reply and the connection stays open.
  if (!is_valid_utf8(line)) return ScreenedLine{LineOutcome{std::nullopt, true}};
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (trim_ascii(line).empty()) return ScreenedLine{LineOutcome{std::nullopt, true}};

  auto parsed = parse_request_json(line);
  if (!parsed) return answer(error_reply(parsed.error()));
  DaemonRequest request = request_fields(*parsed);

  auto command = command_from_name(request.cmd);
  if (!command) {
    helper_log_refusal(fmt::format("拒绝未知指令: {}", loggable_short(request.cmd)));
    return answer(error_reply(kUnknownCommand));
  }
  // Ahead of the token check, so a client without a valid token still gets its pong.
  if (*command == DaemonCommand::kPing) return answer(pong_reply());

  if (!request.token || !token_.matches(*request.token)) {
    helper_log_refusal(fmt::format("token 验证失败，拒绝指令: {}", request.cmd));
    return answer(error_reply(kUnauthorized));
  }
  // clear_proxy uses no service name from the request. For the other commands the name goes into
  // labels and file paths, so it is checked before a handler sees it.
  if (*command != DaemonCommand::kClearProxy) {
    if (auto refusal = service_name_refusal(request.service)) return answer(error_reply(*refusal));
  }
  return ScreenedLine{std::nullopt, *command, std::move(request)};
}

LineOutcome RequestDispatcher::run(DaemonCommand command, const DaemonRequest& request) {
  return LineOutcome{wire_line(dispatch(command, request)), false};
}

nlohmann::json RequestDispatcher::dispatch(DaemonCommand command, const DaemonRequest& request) {
  switch (command) {
    case DaemonCommand::kPing:
      return pong_reply();
    case DaemonCommand::kStatus:
      return jobs_.query_service_state(request.service);
    case DaemonCommand::kStart:
      return jobs_.start_service_job(request.service, request.config_path);
    case DaemonCommand::kStop:
      return jobs_.stop_service_job(request.service);
    case DaemonCommand::kRestart:
      return jobs_.restart(request.service, request.config_path);
    case DaemonCommand::kInstall:
      return jobs_.install(request);
    case DaemonCommand::kUninstall:
      return jobs_.uninstall(request.service);
    case DaemonCommand::kClearProxy:
      return clear_proxy();
  }
  return error_reply(kUnknownCommand);
}

nlohmann::json RequestDispatcher::clear_proxy() {
  // The results are dropped, so a setting that cannot be switched off does not keep the rest from
  // being tried; the reply is ok either way.
  for (const auto& name : dns_.list_network_services()) {
    (void)tools_.run("networksetup", {"-setwebproxystate", name, "off"});
    (void)tools_.run("networksetup", {"-setsecurewebproxystate", name, "off"});
    (void)tools_.run("networksetup", {"-setsocksfirewallproxystate", name, "off"});
  }
  return ok_reply();
}

}  // namespace quelvarin::helper
