/*
 * Runs the core's check on a configuration file and turns its exit status and output into a
 * success text or an error text. Unsaved content takes a longer path: it is written to a private
 * file next to the configuration, checked through the same run_singbox_check, and unlinked when
 * the guard object goes out of scope. The file has to be completely written and closed before the
 * core starts, and has to outlive the run.
 */
#include "commands/binary/core_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "commands/binary/working_dir.h"
#include "common/core_interface.h"
#include "common/os_error.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "common/whitespace.h"

namespace quelvarin::binary {
namespace {

namespace fs = std::filesystem;

// A given folder that does not exist is an error, not a reason to try the next choice. The
// configuration's parent is returned without being checked here.
std::expected<fs::path, std::string> choose_working_folder(
    const std::string& config_path, const std::optional<std::string>& working_dir) {
  if (auto given = given_folder(working_dir)) return existing_folder(*given);
  if (auto parent = non_empty_parent(config_path)) return fs::path(*parent);
  return current_folder();
}

std::uint64_t epoch_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would become a huge number when made
  // unsigned.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The folder may be shared with other users, so the file is created exclusively, never through
// a link, readable by the owner only; a name already taken (a second call in the same
// millisecond, or someone else's entry) is passed over for one with a random part.
std::expected<fs::path, int> create_private_file(const fs::path& folder, std::string_view content) {
  // Each thread has its own generator, seeded on first use, so concurrent calls need no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const auto pid = static_cast<long>(getpid());
  const auto ms = epoch_millis();
  fs::path path;
  UniqueFd fd;
  // The first attempt uses the plain name and up to 15 more add eight random hex digits; the loop
  // stops as soon as a file is open.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    std::string name = attempt == 0 ? fmt::format(".quelvarin-validate-{}-{}.json", pid, ms)
                                    : fmt::format(".quelvarin-validate-{}-{}-{:08x}.json", pid, ms,
                                                  static_cast<std::uint32_t>(random()));
    path = folder / name;
    fd.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a taken name is worth another attempt; a missing folder or a refused permission would
    // fail the same way under any name.
    if (!fd && errno != EEXIST) return std::unexpected(errno);
  }
  if (!fd) return std::unexpected(EEXIST);

  std::size_t done = 0;
  // write may accept fewer bytes than asked, so done advances by what was taken. Empty content
  // skips the loop and leaves an empty file.
  while (done < content.size()) {
    ssize_t n = write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because unlink may overwrite errno.
      int error = errno;
      unlink(path.c_str());  // ours, and only half written
      return std::unexpected(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // release gives up ownership, so the destructor does not close the descriptor a second time. The
  // result matters because close can report a delayed write error.
  if (close(fd.release()) != 0) {
    int error = errno;
    unlink(path.c_str());
    return std::unexpected(error);
  }
  return path;
}

// Not copyable, since the destructor of a copy would unlink the file while the original still
// stands for it.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() { unlink(path_.c_str()); }  // a failure leaves a hidden file; not reported
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  fs::path path_;
};

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

std::expected<std::string, std::string> run_singbox_check(
    const std::string& singbox_path, const std::string& config_path,
    const std::optional<std::string>& working_dir) {
  // Chosen before the NUL test, so a bad working folder is the error reported when both are wrong.
  auto folder = choose_working_folder(config_path, working_dir);
  if (!folder) return std::unexpected(folder.error());

  // A NUL byte would cut the program or its argument short at exec.
  if (has_nul(singbox_path) || has_nul(config_path)) {
    return std::unexpected(fmt::format("Failed to run sing-box check: {}", os_error_text(EINVAL)));
  }
  Command command{singbox_path, core::check_args(config_path)};
  command.working_dir = *folder;
  command.stdin_mode = Stdio::kInherit;
  auto output = run_process(std::move(command));
  if (!output) {
    return std::unexpected(fmt::format("Failed to run sing-box check: {}", output.error().message));
  }
  if (output->status.success()) return std::string(kConfigurationValid);

  // The trim removes the joining newline when one stream is empty: no stdout and "bad\n" on stderr
  // give "\nbad\n", then "bad".
  std::string joined =
      fmt::format("{}\n{}", utf8_lossy(output->stdout_data), utf8_lossy(output->stderr_data));
  return std::unexpected(std::string(trim_whitespace(joined)));
}

std::expected<std::string, std::string> validate_config(
    const std::string& singbox_path, const std::string& config_path,
    const std::optional<std::string>& working_dir) {
  return run_singbox_check(singbox_path, config_path, working_dir);
}

std::expected<std::string, std::string> validate_config_content(
    const std::string& singbox_path, const std::string& config_path, std::string_view content,
    const std::optional<std::string>& working_dir) {
  // Tested before the folder is derived, because open would stop at the NUL and could create the
  // file in a different folder.
  if (has_nul(config_path)) {
    return std::unexpected(
        fmt::format("Failed to write temp config for validation: {}", os_error_text(EINVAL)));
  }
  fs::path folder = non_empty_parent(config_path).value_or(".");
  auto temp = create_private_file(folder, content);
  if (!temp) {
    return std::unexpected(
        fmt::format("Failed to write temp config for validation: {}", os_error_text(temp.error())));
  }
  RemoveOnExit remove(*temp);
  // Without a given folder, the temporary file's parent is used, which is the configuration's own
  // folder, so relative paths resolve as they would for the saved file. The guard unlinks only
  // after this call has returned.
  return run_singbox_check(singbox_path, temp->native(), working_dir);
}

}  // namespace quelvarin::binary
