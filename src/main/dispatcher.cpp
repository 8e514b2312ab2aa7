#include "main/dispatcher.h"

#include <fmt/format.h>
#include <array>
#include <string>

#include "commands/binary/core_check.h"
#include "commands/binary/core_version.h"
#include "commands/binary/runtime_files.h"
#include "commands/config/app_data_paths.h"
#include "commands/config/config_files.h"
#include "commands/network/system_proxy.h"
#include "commands/network/dns_query.h"
#include "commands/network/http_probes.h"
#include "commands/network/self_proxy.h"
#include "commands/srs/srs_commands.h"
#include "commands/service/service_commands.h"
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

// From this size on, a text result goes to the page as JSON text written once, rather than
// copied into a value and written out again by the bridge.
constexpr std::size_t kLongText = 64 * 1024;

template <class T>
Answer to_answer(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return nullptr;
  } else if constexpr (std::is_same_v<T, std::string>) {
    // A downloaded profile, a configuration file, an error log.
    if (result->size() >= kLongText) return shell::AnswerValue(json_string_text(*result));
    return nlohmann::ordered_json(std::move(*result));
  } else {
    return shell::AnswerValue(std::move(*result));
  }
}

// A command body that ends abnormally answers as a task that did not complete.
template <class F>
Answer joined(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Task join error: {}", e.what()));
  }
}

Answer cmd_set_close_to_tray(const CommandArgs& args, App&) {
  auto decoded = args.decode(Bool{"enabled"});
  if (!decoded) return std::unexpected(decoded.error());
  CLOSE_TO_TRAY = std::get<0>(*decoded);
  return nullptr;
}

Answer cmd_fetch_url(const CommandArgs& args, App&) {
  auto decoded = args.decode(Text{"url"});
  if (!decoded) return std::unexpected(decoded.error());
  return to_answer(network::fetch_url(std::get<0>(*decoded)));
}

Answer cmd_http_ping(const CommandArgs& args, App&) {
  auto decoded = args.decode(Text{"url"}, U32{"count"});
  if (!decoded) return std::unexpected(decoded.error());
  auto& [url, count] = *decoded;
  return to_answer(network::http_ping(url, count));
}

Answer cmd_dns_query(const CommandArgs& args, App&) {
  auto decoded = args.decode(Text{"domain"}, Text{"recordType"}, OptionalText{"server"});
  if (!decoded) return std::unexpected(decoded.error());
  auto& [domain, record_type, server] = *decoded;
  auto result = network::dns_query(domain, record_type, server);
  if (!result) return std::unexpected(std::move(result.error()));
  // The record goes out as written, field by field in its declared order.
  return network::to_json(*result);
}

Answer cmd_set_self_proxy(const CommandArgs& args, App&) {
  auto decoded = args.decode(Text{"proxy"});
  if (!decoded) return std::unexpected(decoded.error());
  network::set_self_proxy(std::move(std::get<0>(*decoded)));
  return nullptr;
}

constexpr auto kSync = CommandMode::kSync;
constexpr auto kAsync = CommandMode::kAsync;

const std::array<Command, 29> kCommands{{
    {{"srs_match", kSync},
     [](const CommandArgs& a, App&) -> Answer {
       auto d = a.decode(PathText{"path"}, Text{"query"});
       if (!d) return std::unexpected(d.error());
       return to_answer(srs::srs_match(std::get<0>(*d), std::get<1>(*d)));
     }},
    {{"fetch_url", kAsync}, cmd_fetch_url},
    {{"http_ping", kAsync}, cmd_http_ping},
    {{"dns_query", kAsync}, cmd_dns_query},
    {{"read_config", kAsync},
     [](const CommandArgs& a, App&) -> Answer {
       auto d = a.decode(PathText{"path"});
       if (!d) return std::unexpected(d.error());
       return to_answer(config::read_config(std::get<0>(*d)));
     }},
    {{"delete_file", kAsync},
     [](const CommandArgs& a, App&) -> Answer {
       auto d = a.decode(PathText{"path"});
       if (!d) return std::unexpected(d.error());
       return to_answer(config::delete_file(std::get<0>(*d)));
     }},
    {{"service_stop", kAsync},
     [](const CommandArgs& a, App&) {
       auto d = a.decode(Text{"serviceName"});
       if (!d) return Answer(std::unexpected(d.error()));
       return joined([&] { return to_answer(stop_service(std::get<0>(*d))); });
     }},
    {{"write_config", kAsync},
     [](const CommandArgs& a, App&) -> Answer {
       auto d = a.decode(PathText{"path"}, Text{"content"});
       if (!d) return std::unexpected(d.error());
       return to_answer(config::write_config(std::get<0>(*d), std::get<1>(*d)));
     }},
    {{"service_start", kAsync},
     [](const CommandArgs& a, App&) {
       auto d = a.decode(Text{"serviceName"});
       if (!d) return Answer(std::unexpected(d.error()));
       return joined([&] { return to_answer(start_service(std::get<0>(*d))); });
     }},
    {{"service_status", kAsync},
     [](const CommandArgs& a, App&) {
       auto d = a.decode(Text{"serviceName"});
       if (!d) return Answer(std::unexpected(d.error()));
       return joined([&] {
         auto status = query_service_status(std::get<0>(*d));
         if (!status) return Answer(std::unexpected(status.error()));
         return Answer(to_json(*status));
       });
     }},
    {{"helper_running", kAsync},
     [](const CommandArgs&, App&) {
       // A worker that does not complete counts as a daemon that does not answer.
       try {
         return Answer(ping_helper_task());
       } catch (const std::exception&) {
         return Answer(false);
       }
     }},
    {{"set_self_proxy", kSync}, cmd_set_self_proxy},
    {{"service_restart", kAsync},
     [](const CommandArgs& a, App&) {
       auto d = a.decode(Text{"serviceName"});
       if (!d) return Answer(std::unexpected(d.error()));
       return joined([&] { return to_answer(restart_service(std::get<0>(*d))); });
     }},
    {{"service_install", kAsync},
     [](const CommandArgs& a, App&) {
       auto d = a.decode(Text{"serviceName"}, PathText{"singboxPath"}, PathText{"configPath"},
                         PathText{"workingDir"}, OptionalU32{"startupDelaySeconds"});
       if (!d) return Answer(std::unexpected(d.error()));
       return joined([&] {
         auto& [name, singbox, config, working, unused_delay] = *d;
         return to_answer(install_service_command(name, singbox, config, working));
       });
     }},
    {{"validate_config", kAsync},
     [](const CommandArgs& a, App&) -> Answer {
       auto d = a.decode(PathText{"singboxPath"}, PathText{"configPath"},
                         OptionalPathText{"workingDir"});
       if (!d) return std::unexpected(d.error());
       auto& [singbox, config, working] = *d;
       return to_answer(binary::validate_config(singbox, config, working));
     }},
    {{"set_close_to_tray", kSync}, cmd_set_close_to_tray},
    {{"service_uninstall", kAsync},
     [](const CommandArgs& a, App&) {
       auto d = a.decode(Text{"serviceName"});
       if (!d) return Answer(std::unexpected(d.error()));
       return joined([&] { return to_answer(uninstall_service(std::get<0>(*d))); });
     }},
    {{"service_error_log", kAsync},
     [](const CommandArgs& a, App&) {
       auto d = a.decode(Text{"serviceName"});
       if (!d) return Answer(std::unexpected(d.error()));
       return joined([&] { return to_answer(read_service_error_log(std::get<0>(*d))); });
     }},
    {{"srs_list_provider", kAsync},
     [](const CommandArgs& a, App&) -> Answer {
       auto d = a.decode(PathText{"workingDir"}, PathText{"configPath"}, PathText{"singboxPath"},
                         Text{"tag"});
       if (!d) return std::unexpected(d.error());
       auto& [working_dir, config_path, singbox_path, tag] = *d;
       return to_answer(srs::srs_list_provider(working_dir, config_path, singbox_path, tag));
     }},
    {{"srs_match_provider", kSync},
     [](const CommandArgs& a, App&) -> Answer {
       auto d = a.decode(PathText{"workingDir"}, PathText{"configPath"}, PathText{"singboxPath"},
                         Text{"tag"}, Text{"query"});
       if (!d) return std::unexpected(d.error());
       auto& [working_dir, config_path, singbox_path, tag, query] = *d;
       return to_answer(
           srs::srs_match_provider(working_dir, config_path, singbox_path, tag, query));
     }},
    {{"get_singbox_version", kAsync},
     [](const CommandArgs& a, App&) -> Answer {
       auto d = a.decode(PathText{"singboxPath"});
       if (!d) return std::unexpected(d.error());
       return to_answer(binary::get_singbox_version(std::get<0>(*d)));
     }},
    {{"detect_runtime_files", kAsync},
     [](const CommandArgs& a, App&) -> Answer {
       auto d = a.decode(OptionalPathText{"baseDir"});
       if (!d) return std::unexpected(d.error());
       auto files = binary::detect_runtime_files(std::get<0>(*d));
       if (!files) return std::unexpected(files.error());
       return binary::to_json(*files);
     }},
    {{"get_remote_config_dir", kAsync},
     [](const CommandArgs&, App&) { return to_answer(config::get_remote_config_dir()); }},
    {{"copy_to_running_config", kAsync},
     [](const CommandArgs& a, App&) -> Answer {
       auto d = a.decode(PathText{"sourcePath"});
       if (!d) return std::unexpected(d.error());
       return to_answer(config::copy_to_running_config(std::get<0>(*d)));
     }},
    {{"get_remote_config_path", kAsync},
     [](const CommandArgs& a, App&) -> Answer {
       auto d = a.decode(Text{"profileId"});
       if (!d) return std::unexpected(d.error());
       return to_answer(config::get_remote_config_path(std::get<0>(*d)));
     }},
    {{"validate_config_content", kAsync},
     [](const CommandArgs& a, App&) -> Answer {
       auto d = a.decode(PathText{"singboxPath"}, PathText{"configPath"}, Text{"content"},
                         OptionalPathText{"workingDir"});
       if (!d) return std::unexpected(d.error());
       auto& [singbox, config, content, working] = *d;
       return to_answer(binary::validate_config_content(singbox, config, content, working));
     }},
    {{"get_running_config_path", kAsync},
     [](const CommandArgs&, App&) { return to_answer(config::get_running_config_path()); }},
    {{"clear_macos_system_proxy", kAsync},
     [](const CommandArgs&, App&) { return to_answer(clear_macos_system_proxy()); }},
    {{"check_system_proxy_inbound", kAsync},
     [](const CommandArgs& a, App&) -> Answer {
       auto args = a.decode(PathText{"configPath"});
       if (!args) return std::unexpected(args.error());
       return to_answer(check_system_proxy_inbound(std::get<0>(*args)));
     }},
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
