// Reading a file that someone else may have put in place (a configuration, a rule set, a cache
// store): every such read goes through here, so one set of limits holds everywhere.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "common/unique_fd.h"

namespace quelvarin {

// Configurations are far smaller; the privileged daemon draws the same line.
inline constexpr std::size_t kMaxConfigFileSize = std::size_t{16} << 20;

struct ReadFailure {
  // The errno of the failed call (EISDIR for a folder); 0 when the limits refused the file.
  int error_number = 0;
  // What the user reads: "<system text> (os error N)", "not a regular file" or
  // "file larger than 16 MiB".
  std::string text;
};

// The whole content of a regular file, symbolic links followed. Anything else (a FIFO, a device,
// a socket) is refused without blocking on it or reading from it: it is looked at before it is
// opened, opened non-blocking, and the file opened must be the one looked at. A file larger than
// `max_size` is refused before it is read, and so is one that grows beyond it while being read.
std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path,
                                                  std::size_t max_size = kMaxConfigFileSize);

// What a file opened for reading must be. The defaults are read_file's.
struct FileRules {
  std::size_t max_size = kMaxConfigFileSize;
  // A symbolic link as the last part of the path is followed; else it is refused (ELOOP).
  bool follow_links = true;
  // The file must belong to this user ("not the caller's file" otherwise): root reading for a
  // user reads only what that user owns, checked on the open descriptor.
  std::optional<uid_t> owner;
};

struct OpenedFile {
  UniqueFd fd;
  struct stat info {};
};

// The one opener of files that someone else may have put in place: the file is looked at before
// it is opened (a device or a FIFO is never opened), opened once, non-blocking and without
// becoming a controlling terminal, and the descriptor must be the regular file looked at, of the
// owner asked for and within the size. Nothing about it is asked by path again afterwards.
std::expected<OpenedFile, ReadFailure> open_regular_file(const std::filesystem::path& path,
                                                         const FileRules& rules = {});

// The whole content under `rules` (the size checked again while reading).
std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path,
                                                  const FileRules& rules);

// One version of one file: its device, inode, size, modification and change times. Any write to
// the file, or a change of its times, makes another (the change time cannot be set back by the
// file's owner).
using FileVersion = std::tuple<dev_t, ino_t, off_t, long long, long, long long, long>;
FileVersion file_version(const struct stat& info);

// A size for messages: "16 MiB", "64 KiB" or "100 bytes", whichever reads whole.
std::string byte_size_text(std::size_t size);

}  // namespace quelvarin
