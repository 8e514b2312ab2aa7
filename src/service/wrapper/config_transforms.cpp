/*
 * Works on the parsed configuration in memory: one query tells whether the core logs to a file,
 * two edits add the API block and turn logging to the console, and a last step makes bounded text
 * of the result. The functions share no state, and the edits change the caller's JSON tree
 * directly. Members are checked for their type before use, so one of the wrong kind counts as
 * missing or is replaced.
 */
#include "service/wrapper/config_transforms.h"

#include <string_view>

#include "common/bounded_json.h"
#include "common/core_interface.h"
#include "common/whitespace.h"

namespace quelvarin::wrapper {
namespace {

namespace member = core::member;

bool is_blank(std::string_view text) {
  return trim_whitespace(text).empty();
}

}  // namespace

bool logs_to_file(const nlohmann::json& config) {
  if (!config.is_object()) return false;
  auto log = config.find(member::kLog);
  if (log == config.end() || !log->is_object()) return false;
  auto disabled = log->find(member::kLogDisabled);
  // Only a boolean true counts as disabled; with a text such as "true" the output member still
  // decides.
  if (disabled != log->end() && disabled->is_boolean() && disabled->get<bool>()) return false;
  auto output = log->find(member::kLogOutput);
  return output != log->end() && output->is_string() &&
         !is_blank(output->get_ref<const std::string&>());
}

bool add_clash_api(nlohmann::json& config) {
  auto experimental = config.find(member::kExperimental);
  if (experimental != config.end() && experimental->is_object() &&
      experimental->contains(member::kClashApi)) {
    return false;
  }
  nlohmann::json block{{std::string(member::kExternalController), kClashApiAddress},
                       {std::string(member::kExternalUi), "ui"}};
  if (experimental != config.end() && experimental->is_object()) {
    (*experimental)[std::string(member::kClashApi)] = std::move(block);
  } else {
    // Reached when the member is missing or no object, for example null or a list, whose old value
    // is lost.
    config[std::string(member::kExperimental)] =
        nlohmann::json{{std::string(member::kClashApi), std::move(block)}};
  }
  return true;
}

void apply_runtime_log_patch(nlohmann::json& config) {
  // The subscript inserts null when the member is missing, so that case takes the else branch. An
  // existing object keeps its other members.
  nlohmann::json& log = config[std::string(member::kLog)];
  if (log.is_object()) {
    log[std::string(member::kLogLevel)] = "trace";
    log[std::string(member::kLogDisabled)] = false;
    log[std::string(member::kLogOutput)] = "";
  } else {
    log = nlohmann::json{{std::string(member::kLogDisabled), false},
                         {std::string(member::kLogLevel), "trace"},
                         {std::string(member::kLogOutput), ""},
                         {std::string(member::kLogTimestamp), true}};
  }
}

std::expected<std::string, std::string> format_config(const nlohmann::json& config,
                                                      std::size_t max_size) {
  return format_json(config, max_size);
}

}  // namespace quelvarin::wrapper
