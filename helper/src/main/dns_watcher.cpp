#include "dns_watcher.h"

#include <exception>

#include <fmt/format.h>

#include "helper_log.h"
#include "platform/network_watcher.h"

namespace quelvarin::helper {

void start_dns_watcher(SystemDns& dns, std::chrono::milliseconds delay) {
  // Never destroyed: stopping it at exit would wait for a re-apply in progress.
  static platform::NetworkWatcher* watcher = platform::make_network_watcher().release();
  auto started = watcher->start([&dns, delay] {
    // A failed re-apply (out of memory, a tool that cannot start) is logged; the daemon and its
    // watcher go on.
    try {
      dns.on_network_change(delay);
    } catch (const std::exception& error) {
      helper_log(fmt::format("DNS 重新应用失败: {}", loggable(error.what())));
    }
  });
  if (!started) {
    helper_log("SCDynamicStore 创建失败");
    return;
  }
  helper_log("网络监听已启动");
}

}  // namespace quelvarin::helper
