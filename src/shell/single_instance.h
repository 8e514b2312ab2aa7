// One running instance per user: a second launch hands its arguments and working folder to the
// running instance over a unix socket in the app data folder, then ends.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quelvarin::shell {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string working_dir;
};

// This process's launch: its arguments (the program path first) and its current folder.
SecondLaunch this_launch();

class SingleInstanceGuard {
 public:
  using Callback = std::function<void(SecondLaunch)>;

  enum class Outcome { kPrimary, kHandedOver };

  // Becomes the running instance, or hands this launch over to the one that runs. Launches that
  // race are put in order by a lock file beside the socket.
  static std::expected<std::pair<Outcome, std::unique_ptr<SingleInstanceGuard>>, std::string>
  acquire(const std::filesystem::path& folder, const SecondLaunch& self);

  ~SingleInstanceGuard();

  // Starts listening for later launches; the callback runs on the listener's thread.
  void listen(Callback callback);

 private:
  SingleInstanceGuard(int listener, std::filesystem::path socket_path)
      : listener_(listener), socket_path_(std::move(socket_path)) {}
  void serve(Callback callback);

  int listener_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::thread thread_;
};

}  // namespace quelvarin::shell
