#include "main/dispatcher.h"

#include <fmt/format.h>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "commands/binary/core_check.h"
#include "commands/binary/core_version.h"
#include "commands/binary/runtime_files.h"
#include "commands/config/app_data_paths.h"
#include "commands/config/config_files.h"
#include "commands/network/dns_query.h"
#include "commands/network/http_probes.h"
#include "commands/network/self_proxy.h"
#include "commands/network/system_proxy.h"
#include "commands/service/service_commands.h"
#include "commands/srs/srs_commands.h"
#include "main/command_args.h"
#include "main/window_handlers.h"

namespace quelvarin {
namespace {

using shell::Answer;
using shell::App;

struct Command {
  CommandInfo info;
  // Decodes the arguments (the first failure is the answer), runs and makes the answer.
  std::function<Answer(const CommandArgs& args)> body;
};

// From this size on, a text result goes to the page as JSON text written once, rather than
// copied into a value and written out again by the bridge.
constexpr std::size_t kLongText = 64 * 1024;

template <class T>
constexpr bool kIsExpected = false;
template <class T, class E>
constexpr bool kIsExpected<std::expected<T, E>> = true;

// A text goes out as a string (a downloaded profile, a configuration file, an error log), a record
// as its own to_json writes it (field by field in its declared order), anything else as its value.
template <class T>
shell::AnswerValue answer_value(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, std::string>) {
    if (value.size() >= kLongText) return shell::AnswerValue(json_string_text(value));
    return nlohmann::ordered_json(std::forward<T>(value));
  } else if constexpr (std::is_class_v<V> && requires { to_json(value); }) {
    return to_json(value);
  } else {
    return shell::AnswerValue(std::forward<T>(value));
  }
}

template <class R>
Answer to_answer(R&& result) {
  if constexpr (kIsExpected<std::remove_cvref_t<R>>) {
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
      return nullptr;
    } else {
      return answer_value(std::move(*result));
    }
  } else {
    return answer_value(std::forward<R>(result));
  }
}

// The one adapter: decodes `specs` in order, calls `function` with the values and answers with its
// result (null for a command that returns nothing).
template <class F, class... Specs>
Command command(std::string_view name, CommandMode mode, F function, Specs... specs) {
  return {{name, mode}, [function, specs...](const CommandArgs& args) -> Answer {
            auto decoded = args.decode(specs...);
            if (!decoded) return std::unexpected(std::move(decoded.error()));
            if constexpr (std::is_void_v<decltype(std::apply(function, std::move(*decoded)))>) {
              std::apply(function, std::move(*decoded));
              return nullptr;
            } else {
              return to_answer(std::apply(function, std::move(*decoded)));
            }
          }};
}

// A service command that ends abnormally answers as a task that did not complete.
template <auto F>
constexpr auto joined = [](auto&&... args) -> decltype(F(args...)) {
  try {
    return F(std::forward<decltype(args)>(args)...);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Task join error: {}", e.what()));
  }
};

// A worker that does not complete counts as a daemon that does not answer.
bool helper_running() {
  try {
    return service::ping_helper_task();
  } catch (const std::exception&) {
    return false;
  }
}

// The page sends a startup delay; the daemon's service definition has no use for it.
std::expected<void, std::string> install_service(const std::string& name,
                                                 const std::string& singbox,
                                                 const std::string& config,
                                                 const std::string& working,
                                                 const std::optional<std::uint32_t>&) {
  return service::install_service_command(name, singbox, config, working);
}

void set_close_to_tray(bool enabled) {
  CLOSE_TO_TRAY = enabled;
}

auto fetch_url(const std::string& url) {
  return network::fetch_url(url);
}

auto http_ping(const std::string& url, std::uint32_t count) {
  return network::http_ping(url, count);
}

constexpr auto kSync = CommandMode::kSync;
constexpr auto kAsync = CommandMode::kAsync;
using Path = PathText;
using OptionalPath = OptionalPathText;

const std::array<Command, 29>& commands() {
  // clang-format off
  static const std::array<Command, 29> table{
    command("srs_match", kSync, srs::srs_match, Path{"path"}, Text{"query"}),
    command("fetch_url", kAsync, fetch_url, Text{"url"}),
    command("http_ping", kAsync, http_ping, Text{"url"}, U32{"count"}),
    command("dns_query", kAsync, network::dns_query, Text{"domain"}, Text{"recordType"}, OptionalText{"server"}),
    command("read_config", kAsync, config::read_config, Path{"path"}),
    command("delete_file", kAsync, config::delete_file, Path{"path"}),
    command("service_stop", kAsync, joined<service::stop_service>, Text{"serviceName"}),
    command("write_config", kAsync, config::write_config, Path{"path"}, Text{"content"}),
    command("service_start", kAsync, joined<service::start_service>, Text{"serviceName"}),
    command("service_status", kAsync, joined<service::query_service_status>, Text{"serviceName"}),
    command("helper_running", kAsync, helper_running),
    command("set_self_proxy", kSync, network::set_self_proxy, Text{"proxy"}),
    command("service_restart", kAsync, joined<service::restart_service>, Text{"serviceName"}),
    command("service_install", kAsync, joined<install_service>, Text{"serviceName"}, Path{"singboxPath"}, Path{"configPath"}, Path{"workingDir"}, OptionalU32{"startupDelaySeconds"}),
    command("validate_config", kAsync, binary::validate_config, Path{"singboxPath"}, Path{"configPath"}, OptionalPath{"workingDir"}),
    command("set_close_to_tray", kSync, set_close_to_tray, Bool{"enabled"}),
    command("service_uninstall", kAsync, joined<service::uninstall_service>, Text{"serviceName"}),
    command("service_error_log", kAsync, joined<service::read_service_error_log>, Text{"serviceName"}),
    command("srs_list_provider", kAsync, srs::srs_list_provider, Path{"workingDir"}, Path{"configPath"}, Path{"singboxPath"}, Text{"tag"}),
    command("srs_match_provider", kSync, srs::srs_match_provider, Path{"workingDir"}, Path{"configPath"}, Path{"singboxPath"}, Text{"tag"}, Text{"query"}),
    command("get_singbox_version", kAsync, binary::get_singbox_version, Path{"singboxPath"}),
    command("detect_runtime_files", kAsync, binary::detect_runtime_files, OptionalPath{"baseDir"}),
    command("get_remote_config_dir", kAsync, config::get_remote_config_dir),
    command("copy_to_running_config", kAsync, config::copy_to_running_config, Path{"sourcePath"}),
    command("get_remote_config_path", kAsync, config::get_remote_config_path, Text{"profileId"}),
    command("validate_config_content", kAsync, binary::validate_config_content, Path{"singboxPath"}, Path{"configPath"}, Text{"content"}, OptionalPath{"workingDir"}),
    command("get_running_config_path", kAsync, config::get_running_config_path),
    command("clear_macos_system_proxy", kAsync, network::clear_macos_system_proxy),
    command("check_system_proxy_inbound", kAsync, network::check_system_proxy_inbound, Path{"configPath"}),
  };
  // clang-format on
  return table;
}

const Command* find_command(std::string_view name) {
  for (const Command& command : commands()) {
    if (command.info.name == name) return &command;
  }
  return nullptr;
}

void run(const Command& command, shell::Invocation& invocation) {
  CommandArgs args(command.info.name, invocation.payload);
  Answer answer;
  try {
    answer = command.body(args);
  } catch (const std::exception& e) {
    answer = std::unexpected(fmt::format("command {} failed: {}", command.info.name, e.what()));
  }
  invocation.responder.answer(std::move(answer));
}

}  // namespace

std::span<const CommandInfo> command_surface() {
  static const auto infos = [] {
    std::array<CommandInfo, 29> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = commands()[i].info;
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
  // The task owns the whole invocation. Its work is blocking work, so it goes to the blocking
  // pool at once (a task on the run time's workers would do nothing but hand it over there): a
  // slow daemon call or file never holds up the workers, and the call waits for one thread to
  // wake, not two.
  std::shared_ptr<App> app = invocation.app;
  app->spawn_blocking([command, invocation = std::make_shared<shell::Invocation>(
                                    std::move(invocation))] { run(*command, *invocation); });
  return true;
}

}  // namespace quelvarin
