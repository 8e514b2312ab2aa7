#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quelvarin::scm {

// The whole file as UTF-8 text, within the limits of `read_file` (a regular file of at most
// 16 MiB). The error is the system error text, the limit's refusal, or a short description when
// the bytes are not valid UTF-8.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

}  // namespace quelvarin::scm
