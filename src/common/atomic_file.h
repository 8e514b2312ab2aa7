#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace quelvarin {

// Replaces a file's whole content so that readers see either the old or the new content, never
// a mix, and a failure (full disk, killed process) leaves the old file as it was: the bytes go
// to a new file beside the target (created exclusively, never through a symbolic link), are
// flushed, and the new file is renamed over the target. A target that is a symbolic link has
// the file it points to replaced. The error is an errno.
struct AtomicWrite {
  // Permission bits of a new file (less the creation mask).
  unsigned new_file_mode = 0666;
  // An existing target's permission bits carry over to the new file.
  bool keep_mode = true;
  // An existing target's owner and group carry over too (root writing a user's file); where
  // this process may not give files away, its own file stays its own.
  bool keep_owner = false;
};
std::expected<void, int> replace_file_atomically(const std::filesystem::path& target,
                                                 std::string_view content,
                                                 const AtomicWrite& how = {});

}  // namespace quelvarin
