#include "common/task_runtime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

namespace quelvarin {
namespace {

// An idle thread of the blocking pool ends after this long without work.
constexpr auto kBlockingIdleTimeout = std::chrono::seconds(10);

void run_guarded(TaskRuntime::Task& task) {
  // A task that throws must not take the process down; commands answer their own errors.
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task failed\n");
  }
}

}  // namespace

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t max_blocking_threads)
    : max_blocking_threads_(max_blocking_threads) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  workers_.threads = workers;
  for (std::size_t i = 0; i < workers; ++i) {
    worker_threads_.emplace_back([this] { worker_loop(workers_, false); });
  }
}

TaskRuntime::~TaskRuntime() {
  for (Pool* pool : {&workers_, &blocking_}) {
    std::lock_guard lock(pool->mutex);
    pool->stopping = true;
    pool->ready.notify_all();
  }
  for (auto& thread : worker_threads_) thread.join();
  // Blocking threads are detached; wait until the last one has left its loop.
  std::unique_lock lock(blocking_.mutex);
  blocking_.ready.wait(lock, [this] { return blocking_.threads == 0; });
}

// A waiting thread is woken once the lock is let go: woken while it is still held, the thread
// would first wait for it.
void TaskRuntime::spawn(Task task) {
  {
    std::lock_guard lock(workers_.mutex);
    workers_.queue.push_back(std::move(task));
  }
  workers_.ready.notify_one();
}

void TaskRuntime::spawn_blocking(Task work) {
  {
    std::lock_guard lock(blocking_.mutex);
    blocking_.queue.push_back(std::move(work));
    if (blocking_.idle < blocking_.queue.size() && blocking_.threads < max_blocking_threads_) {
      ++blocking_.threads;
      std::thread([this] { worker_loop(blocking_, true); }).detach();
      return;
    }
  }
  blocking_.ready.notify_one();
}

void TaskRuntime::worker_loop(Pool& pool, bool elastic) {
  std::unique_lock lock(pool.mutex);
  for (;;) {
    ++pool.idle;
    bool woke = true;
    if (elastic) {
      woke = pool.ready.wait_for(lock, kBlockingIdleTimeout,
                                 [&] { return pool.stopping || !pool.queue.empty(); });
    } else {
      pool.ready.wait(lock, [&] { return pool.stopping || !pool.queue.empty(); });
    }
    --pool.idle;
    if (pool.queue.empty() && (pool.stopping || !woke)) break;
    Task task = std::move(pool.queue.front());
    pool.queue.pop_front();
    lock.unlock();
    run_guarded(task);
    task = nullptr;
    lock.lock();
  }
  if (elastic) {
    --pool.threads;
    pool.ready.notify_all();
  }
}

TaskRuntime& TaskRuntime::shared() {
  // Never destroyed: tasks may still be running while the process exits.
  static TaskRuntime* runtime = new TaskRuntime();
  return *runtime;
}

}  // namespace quelvarin
