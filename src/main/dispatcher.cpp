#include "main/dispatcher.h"

#include <fmt/format.h>
#include <array>
#include <string>

#include "commands/srs/srs_commands.h"
#include "main/command_args.h"
#include "main/window_handlers.h"

namespace quelvarin {
namespace {

using shell::Answer;
using shell::App;

// A command body: decodes its arguments (the first failure is the answer) and runs.
using CommandBody = Answer (*)(const CommandArgs& args, App& app);

struct Command {
  CommandInfo info;
  CommandBody body;
};

template <class T>
Answer to_answer(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return nullptr;
  } else {
    return nlohmann::json(std::move(*result));
  }
}

// Commands whose subsystem is not part of this build yet still decode their arguments, so the
// page sees the same rejections it will see later.
template <class... Specs>
Answer not_available(const CommandArgs& args, const Specs&... specs) {
  auto decoded = args.decode(specs...);
  if (!decoded) return std::unexpected(decoded.error());
  return std::unexpected(fmt::format("{} is not available in this build yet", args.command()));
}

Answer cmd_set_close_to_tray(const CommandArgs& args, App&) {
  auto decoded = args.decode(Bool{"enabled"});
  if (!decoded) return std::unexpected(decoded.error());
  CLOSE_TO_TRAY = std::get<0>(*decoded);
  return nullptr;
}

constexpr auto kSync = CommandMode::kSync;
constexpr auto kAsync = CommandMode::kAsync;

const std::array<Command, 29> kCommands{{
    {{"srs_match", kSync},
     [](const CommandArgs& a, App&) -> Answer {
       auto d = a.decode(Text{"path"}, Text{"query"});
       if (!d) return std::unexpected(d.error());
       return to_answer(srs::srs_match(std::get<0>(*d), std::get<1>(*d)));
     }},
    {{"fetch_url", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a, Text{"url"}); }},
    {{"http_ping", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a, Text{"url"}, U32{"count"}); }},
    {{"dns_query", kAsync},
     [](const CommandArgs& a, App&) {
       return not_available(a, Text{"domain"}, Text{"recordType"}, OptionalText{"server"});
     }},
    {{"read_config", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a, Text{"path"}); }},
    {{"delete_file", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a, Text{"path"}); }},
    {{"service_stop", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a, Text{"serviceName"}); }},
    {{"write_config", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a, Text{"path"}, Text{"content"}); }},
    {{"service_start", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a, Text{"serviceName"}); }},
    {{"service_status", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a, Text{"serviceName"}); }},
    {{"helper_running", kAsync}, [](const CommandArgs& a, App&) { return not_available(a); }},
    {{"set_self_proxy", kSync},
     [](const CommandArgs& a, App&) { return not_available(a, Text{"proxy"}); }},
    {{"service_restart", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a, Text{"serviceName"}); }},
    {{"service_install", kAsync},
     [](const CommandArgs& a, App&) {
       return not_available(a, Text{"serviceName"}, Text{"singboxPath"}, Text{"configPath"},
                            Text{"workingDir"}, OptionalU32{"startupDelaySeconds"});
     }},
    {{"validate_config", kAsync},
     [](const CommandArgs& a, App&) {
       return not_available(a, Text{"singboxPath"}, Text{"configPath"}, OptionalText{"workingDir"});
     }},
    {{"set_close_to_tray", kSync}, cmd_set_close_to_tray},
    {{"service_uninstall", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a, Text{"serviceName"}); }},
    {{"service_error_log", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a, Text{"serviceName"}); }},
    {{"srs_list_provider", kAsync},
     [](const CommandArgs& a, App&) -> Answer {
       auto d = a.decode(Text{"workingDir"}, Text{"configPath"}, Text{"singboxPath"}, Text{"tag"});
       if (!d) return std::unexpected(d.error());
       auto& [working_dir, config_path, singbox_path, tag] = *d;
       return to_answer(srs::srs_list_provider(working_dir, config_path, singbox_path, tag));
     }},
    {{"srs_match_provider", kSync},
     [](const CommandArgs& a, App&) -> Answer {
       auto d = a.decode(Text{"workingDir"}, Text{"configPath"}, Text{"singboxPath"}, Text{"tag"},
                         Text{"query"});
       if (!d) return std::unexpected(d.error());
       auto& [working_dir, config_path, singbox_path, tag, query] = *d;
       return to_answer(
           srs::srs_match_provider(working_dir, config_path, singbox_path, tag, query));
     }},
    {{"get_singbox_version", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a, Text{"singboxPath"}); }},
    {{"detect_runtime_files", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a, OptionalText{"baseDir"}); }},
    {{"get_remote_config_dir", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a); }},
    {{"copy_to_running_config", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a, Text{"sourcePath"}); }},
    {{"get_remote_config_path", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a, Text{"profileId"}); }},
    {{"validate_config_content", kAsync},
     [](const CommandArgs& a, App&) {
       return not_available(a, Text{"singboxPath"}, Text{"configPath"}, Text{"content"},
                            OptionalText{"workingDir"});
     }},
    {{"get_running_config_path", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a); }},
    {{"clear_macos_system_proxy", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a); }},
    {{"check_system_proxy_inbound", kAsync},
     [](const CommandArgs& a, App&) { return not_available(a, Text{"configPath"}); }},
}};

const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.info.name == name) return &command;
  }
  return nullptr;
}

void run(const Command& command, shell::Invocation& invocation) {
  CommandArgs args(command.info.name, invocation.payload);
  Answer answer;
  try {
    answer = command.body(args, *invocation.app);
  } catch (const std::exception& e) {
    answer = std::unexpected(fmt::format("command {} failed: {}", command.info.name, e.what()));
  }
  invocation.responder.answer(std::move(answer));
}

}  // namespace

std::span<const CommandInfo> command_surface() {
  static const auto infos = [] {
    std::array<CommandInfo, kCommands.size()> out{};
    for (std::size_t i = 0; i < kCommands.size(); ++i) out[i] = kCommands[i].info;
    return out;
  }();
  return infos;
}

bool dispatch_command(shell::Invocation&& invocation) {
  const Command* command = find_command(invocation.command);
  if (command == nullptr) return false;
  if (command->info.mode == CommandMode::kSync) {
    run(*command, invocation);
    return true;
  }
  // The task owns the whole invocation; its blocking work goes to the blocking pool so a slow
  // daemon call or file never holds up the run time's workers.
  std::shared_ptr<App> app = invocation.app;
  app->spawn(
      [command, app, invocation = std::make_shared<shell::Invocation>(std::move(invocation))] {
        app->spawn_blocking([command, invocation] { run(*command, *invocation); });
      });
  return true;
}

}  // namespace quelvarin
