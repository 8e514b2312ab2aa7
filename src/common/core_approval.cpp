#include "common/core_approval.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/os_error.h"
#include "common/read_file.h"
#include "common/sha256.h"
#include "common/unique_fd.h"

namespace quelvarin {
namespace {

constexpr std::size_t kMaxRecord = 64 * 1024;

bool root_only(const struct stat& info) {
  return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::atomic<std::size_t> digests_computed{0};

// The digests of the core versions this process has read whole. Concurrent starts of one core
// share one reading of it: a reading of a version waits for one already under way and takes its
// digest. A digest is kept for later only when the file's version was the same after the reading
// as before, and its change time lay kSettled and more before the reading: a file's times have a
// coarse grain, so a write just after a change could leave them as they were. (A write through a
// shared mapping to a page already written may not change the times either: the daemon's check
// is then stale, but the service mode, a fresh process, digests the core again before it runs it,
// or runs root's copy checked after it was made.)
class DigestCache {
 public:
  std::expected<std::string, int> digest(int fd, const struct stat& info) {
    FileVersion version = file_version(info);
    std::unique_lock lock(mutex_);
    if (auto known = digests_.find(version); known != digests_.end()) return known->second;
    if (auto under_way = readings_.find(version); under_way != readings_.end()) {
      std::shared_ptr<Reading> reading = under_way->second;
      reading_done_.wait(lock, [&] { return reading->done; });
      return reading->result;
    }
    auto reading = std::make_shared<Reading>();
    readings_.emplace(version, reading);
    auto started = std::chrono::system_clock::now();
    lock.unlock();
    ++digests_computed;
    auto digest = sha256_of_fd(fd, kMaxCoreFileSize);
    struct stat after {};
    bool unchanged = digest && fstat(fd, &after) == 0 && file_version(after) == version;
    auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(std::get<5>(version)) +
            std::chrono::nanoseconds(std::get<6>(version))));
    lock.lock();
    readings_.erase(version);
    reading->result = digest;
    reading->done = true;
    if (unchanged && started - changed >= kSettled) {
      if (digests_.size() >= kMaxKept) digests_.clear();
      digests_.emplace(version, *digest);
    }
    reading_done_.notify_all();
    return digest;
  }

 private:
  struct Reading {
    bool done = false;
    std::expected<std::string, int> result = std::unexpected(0);
  };
  static constexpr std::size_t kMaxKept = 16;
  static constexpr std::chrono::seconds kSettled{2};
  std::mutex mutex_;
  std::condition_variable reading_done_;
  std::map<FileVersion, std::shared_ptr<Reading>> readings_;
  std::map<FileVersion, std::string> digests_;
};

DigestCache& digest_cache() {
  static DigestCache cache;
  return cache;
}

}  // namespace

std::string core_approval_path(std::string_view service) {
  return fmt::format("{}/com.quelvarin.{}.core.json", kCoreApprovalDir, service);
}

std::optional<CoreApproval> read_core_approval(std::string_view service) {
  struct stat folder {};
  std::string dir(kCoreApprovalDir);
  if (lstat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || !root_only(folder)) {
    return std::nullopt;
  }
  std::string path = core_approval_path(service);
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || !root_only(info) ||
      info.st_size > static_cast<off_t>(kMaxRecord)) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  auto record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_object() || !record.contains("path") || !record["path"].is_string() ||
      !record.contains("sha256") || !record["sha256"].is_string()) {
    return std::nullopt;
  }
  return CoreApproval{record["path"].get<std::string>(), record["sha256"].get<std::string>()};
}

std::expected<CoreApproval, std::string> describe_core(std::string_view path) {
  char resolved[PATH_MAX];
  if (realpath(std::string(path).c_str(), resolved) == nullptr) {
    return std::unexpected(os_error_text(errno));
  }
  // The resolved path has no link left in it; one planted since is not followed. Only a regular
  // executable file of bounded size is opened at all (never a device node), through the same
  // opener as every file read for someone else.
  auto opened = open_regular_file(resolved, {.max_size = kMaxCoreFileSize, .follow_links = false});
  if (!opened) {
    return std::unexpected(opened.error().error_number != 0
                               ? os_error_text(opened.error().error_number)
                               : opened.error().text);
  }
  if ((opened->info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return std::unexpected(os_error_text(EACCES));
  }
  auto digest = digest_cache().digest(opened->fd.get(), opened->info);
  if (!digest) return std::unexpected(os_error_text(digest.error()));
  return CoreApproval{resolved, *digest};
}

std::size_t core_digests_computed() {
  return digests_computed.load();
}

std::expected<void, std::string> approve_core(std::string_view service,
                                              std::string_view core_path) {
  // Named by the user's application: only a plain absolute path is taken, as the daemon takes it.
  if (!core_path.starts_with('/')) {
    return std::unexpected(fmt::format("无法读取 sing-box 内核: {}", os_error_text(EINVAL)));
  }
  auto core = describe_core(core_path);
  if (!core) return std::unexpected(fmt::format("无法读取 sing-box 内核: {}", core.error()));
  std::string dir(kCoreApprovalDir);
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("无法保存内核批准记录: {}", os_error_text(errno)));
  }
  struct stat folder {};
  if (lstat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != 0) {
    return std::unexpected(fmt::format("无法保存内核批准记录: {}", os_error_text(EPERM)));
  }
  if ((folder.st_mode & 07777) != 0755) (void)chmod(dir.c_str(), 0755);
  nlohmann::json record{{"path", core->path}, {"sha256", core->sha256}};
  auto written = replace_file_atomically(core_approval_path(service), record.dump() + "\n",
                                         {.new_file_mode = 0644, .keep_mode = false});
  if (!written) {
    return std::unexpected(fmt::format("无法保存内核批准记录: {}", os_error_text(written.error())));
  }
  return {};
}

std::expected<std::string, std::string> check_core_approval(std::string_view service,
                                                            std::string_view core_path) {
  auto approval = read_core_approval(service);
  if (!approval) return std::unexpected(std::string(kCoreNotApproved));
  auto core = describe_core(core_path);
  if (!core || core->path != approval->path || core->sha256 != approval->sha256) {
    return std::unexpected(std::string(kCoreNotApproved));
  }
  return core->path;
}

}  // namespace quelvarin
