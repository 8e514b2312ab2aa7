// The changes the service mode makes to a core configuration before it runs the core, kept
// free of files and processes.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace quelvarin::wrapper {

inline constexpr const char* kClashApiAddress = "127.0.0.1:9090";

// True when the configuration's "log" object names an output file and is not disabled.
bool logs_to_file(const nlohmann::json& config);

// Adds the Clash-compatible API block on the loopback address when the configuration has none.
// Returns whether it changed anything.
bool add_clash_api(nlohmann::json& config);

// Trace-level console logging for the runtime copy.
void apply_runtime_log_patch(nlohmann::json& config);

// Indented by two spaces, members sorted by name at every level, no final line end; refused
// (with a text saying why) when it would be longer than `max_size` bytes.
std::expected<std::string, std::string> format_config(const nlohmann::json& config,
                                                      std::size_t max_size);

}  // namespace quelvarin::wrapper
