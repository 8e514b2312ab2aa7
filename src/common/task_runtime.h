// The async run time of the windowed application: a fixed set of worker threads for command
// tasks, and a blocking pool that grows on demand so that a slow file, socket or child process
// never holds up other tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quelvarin {

class TaskRuntime {
 public:
  using Task = std::function<void()>;

  explicit TaskRuntime(std::size_t workers = 0, std::size_t max_blocking_threads = 256);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void spawn(Task task);
  void spawn_blocking(Task work);

  // The run time shared by the whole process, created at its first use.
  static TaskRuntime& shared();

 private:
  struct Pool {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Task> queue;
    std::size_t idle = 0;
    std::size_t threads = 0;
    bool stopping = false;
  };

  void worker_loop(Pool& pool, bool elastic);

  Pool workers_;
  Pool blocking_;
  std::size_t max_blocking_threads_;
  std::vector<std::thread> worker_threads_;
};

}  // namespace quelvarin
