#include "commands/config/config_files.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "commands/config/app_data_paths.h"
#include "common/atomic_file.h"
#include "common/os_error.h"
#include "common/path_text.h"
#include "common/read_file.h"
#include "common/sha256.h"
#include "common/utf8.h"

namespace quelvarin::config {
namespace {

namespace fs = std::filesystem;

// Profiles come from anywhere (a download, a file the user picked): read within the limits for
// outside files, so a FIFO, a device or a huge file is refused instead of hanging or filling
// memory.
std::expected<std::string, ReadFailure> read_text_path(std::string_view text) {
  auto path = path_from_text(text);
  if (!path) return std::unexpected(ReadFailure{path.error(), os_error_text(path.error())});
  return read_file(*path);
}

std::string failure(std::string_view what, int error_number) {
  return fmt::format("{}: {}", what, os_error_text(error_number));
}

std::string failure(std::string_view what, const ReadFailure& read) {
  return fmt::format("{}: {}", what, read.text);
}

}  // namespace

std::expected<std::string, std::string> read_config(std::string_view path) {
  auto content = read_text_path(path);
  if (!content) return std::unexpected(failure("Failed to read config", content.error()));
  if (!is_valid_utf8(*content)) {
    return std::unexpected("Failed to read config: stream did not contain valid UTF-8");
  }
  return std::move(*content);
}

std::expected<void, std::string> write_config(std::string_view path, std::string_view content) {
  // Never truncate in place: a failed write would destroy the user's profile.
  auto target = path_from_text(path);
  auto written = target ? replace_file_atomically(*target, content)
                        : std::expected<void, int>(std::unexpected(target.error()));
  if (!written) return std::unexpected(failure("Failed to write config", written.error()));
  return {};
}

std::expected<void, std::string> delete_file(std::string_view path) {
  auto target = path_from_text(path);
  if (!target) return std::unexpected(failure("Failed to delete file", target.error()));
  if (unlink(target->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(failure("Failed to delete file", errno));
  }
  return {};
}

std::expected<std::string, std::string> copy_to_running_config(std::string_view source_path) {
  auto target = running_config_path();
  if (!target) return std::unexpected(target.error());

  auto source = read_text_path(source_path);
  if (!source) return std::unexpected(failure("Failed to read source config", source.error()));

  bool unchanged = false;
  if (auto current = read_file(*target)) {
    unchanged = sha256_hex(*source) == sha256_hex(*current);
  } else if (current.error().error_number != ENOENT) {
    return std::unexpected(failure("Failed to read running-config.json", current.error()));
  }

  if (!unchanged) {
    // Atomic, so a failed write never leaves the core a truncated configuration to start with.
    auto written = replace_file_atomically(*target, *source);
    if (!written) {
      return std::unexpected(failure("Failed to write running-config.json", written.error()));
    }
  }
  return path_to_string(*target);
}

}  // namespace quelvarin::config
