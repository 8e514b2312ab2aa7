#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <thread>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "platform/network_watcher.h"

namespace quelvarin::platform {
namespace {

// The table of a route message: the attribute when present (tables above 255 need it).
uint32_t route_table(const nlmsghdr* header, const rtmsg* route) {
  uint32_t table = route->rtm_table;
  int length = static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(rtmsg)));
  for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
      table = *static_cast<const uint32_t*>(RTA_DATA(attribute));
    }
  }
  return table;
}

// An IPv4 address change, or a change of an IPv4 default route of the main table. Adding an
// address also brings routes of the local table; those add nothing the address did not.
bool reports_change(const nlmsghdr* header) {
  switch (header->nlmsg_type) {
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
      const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
      return address->ifa_family == AF_INET;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
      return route->rtm_family == AF_INET && route->rtm_dst_len == 0 &&
             route_table(header, route) == RT_TABLE_MAIN;
    }
    default:
      return false;
  }
}

class NetlinkNetworkWatcher final : public NetworkWatcher {
 public:
  explicit NetlinkNetworkWatcher(std::chrono::milliseconds quiet) : quiet_(quiet) {}
  ~NetlinkNetworkWatcher() override { stop(); }

  std::expected<void, std::string> start(std::function<void()> on_change) override {
    if (started_) return std::unexpected("the network watcher was started before");
    UniqueFd netlink(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!netlink) return std::unexpected(os_error_text(errno));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (bind(netlink.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      return std::unexpected(os_error_text(errno));
    }
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return std::unexpected(os_error_text(errno));

    netlink_ = std::move(netlink);
    wake_ = std::move(wake);
    started_ = true;
    thread_ = std::thread([this, on_change = std::move(on_change)] { watch(on_change); });
    return {};
  }

  void stop() override {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    // An eventfd write of 8 bytes cannot be short; a failure would mean a closed descriptor.
    (void)!write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  enum class Wait { kMessage, kQuiet, kStop, kFailed };

  Wait wait(int timeout_ms) {
    std::array<pollfd, 2> fds{{{netlink_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
    for (;;) {
      int ready = poll(fds.data(), fds.size(), timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Wait::kFailed;
      if (fds[1].revents != 0) return Wait::kStop;
      if (ready == 0) return Wait::kQuiet;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return Wait::kFailed;
      return Wait::kMessage;
    }
  }

  // Reads every queued message; true when one of them reports a change. A receive queue that
  // overflowed lost messages, which may have been changes: that counts as one.
  bool drain() {
    bool change = false;
    alignas(nlmsghdr) std::array<char, 65536> buffer;
    for (;;) {
      sockaddr_nl sender{};
      socklen_t sender_length = sizeof sender;
      ssize_t received = recvfrom(netlink_.get(), buffer.data(), buffer.size(), 0,
                                  reinterpret_cast<sockaddr*>(&sender), &sender_length);
      if (received < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          change = true;
          continue;
        }
        return change;  // EAGAIN: the queue is empty
      }
      // Only the kernel speaks for the network set-up.
      if (sender.nl_pid != 0) continue;
      int length = static_cast<int>(received);
      for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
           NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
        if (reports_change(header)) change = true;
      }
    }
  }

  void watch(const std::function<void()>& on_change) {
    const int quiet_ms = static_cast<int>(quiet_.count());
    for (;;) {
      switch (wait(-1)) {
        case Wait::kStop:
        case Wait::kFailed:
          return;
        case Wait::kQuiet:
          continue;
        case Wait::kMessage:
          break;
      }
      if (!drain()) continue;
      // Any message, relevant or not, keeps the burst open: the kernel sends an address and
      // its routes as one stream.
      for (bool burst = true; burst;) {
        switch (wait(quiet_ms)) {
          case Wait::kStop:
          case Wait::kFailed:
            return;
          case Wait::kQuiet:
            burst = false;
            break;
          case Wait::kMessage:
            drain();
            break;
        }
      }
      try {
        on_change();
      } catch (...) {
        // Nothing may cross the thread's edge; a failed re-apply waits for the next change.
      }
    }
  }

  std::chrono::milliseconds quiet_;
  UniqueFd netlink_;
  UniqueFd wake_;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<NetworkWatcher> make_network_watcher(std::chrono::milliseconds quiet) {
  return std::make_unique<NetlinkNetworkWatcher>(quiet);
}

}  // namespace quelvarin::platform
