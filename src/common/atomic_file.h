#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace quelvarin {

// Replaces a file's whole content so that readers see either the old or the new content, never
// a mix, and a failure (full disk, killed process) leaves the old file as it was: the bytes go
// to a new file beside the target (created exclusively, never through a symbolic link), are
// flushed, and the new file is renamed over the target. An existing target keeps its mode; a
// target that is a symbolic link has the file it points to replaced. The error is an errno.
std::expected<void, int> replace_file_atomically(const std::filesystem::path& target,
                                                 std::string_view content);

}  // namespace quelvarin
