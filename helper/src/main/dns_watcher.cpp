#include "dns_watcher.h"

#include "helper_log.h"

namespace quelvarin::helper {

void dns_watcher_thread(SystemDns&, std::chrono::milliseconds) {
  helper_log("SCDynamicStore 创建失败");
}

}  // namespace quelvarin::helper
