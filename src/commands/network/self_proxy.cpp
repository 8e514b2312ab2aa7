/*
 * Keeps one process-wide text behind a mutex, so it can be set and read from different threads.
 */
#include "commands/network/self_proxy.h"

#include <mutex>

namespace quelvarin::network {
namespace {

struct SelfProxy {
  std::mutex mutex;
  std::string text;
};

SelfProxy& SELF_PROXY() {
  // Built on first use, which C++ guarantees happens once even with concurrent callers.
  static SelfProxy instance;
  return instance;
}

}  // namespace

void set_self_proxy(std::string proxy) {
  SelfProxy& self = SELF_PROXY();
  std::lock_guard lock(self.mutex);
  self.text = std::move(proxy);
}

std::string current_self_proxy() {
  SelfProxy& self = SELF_PROXY();
  std::lock_guard lock(self.mutex);
  return self.text;
}

}  // namespace quelvarin::network
