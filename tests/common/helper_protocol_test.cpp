// The request lines the application builds are the ones the daemon reads back.
#include "common/helper_protocol.h"

#include <gtest/gtest.h>

namespace quelvarin::helper {
namespace {

TEST(HelperProtocol, WhatTheApplicationBuildsTheDaemonReadsBack) {
  ServiceJobPaths paths{.exe_path = "/p/app",
                        .singbox_path = "/p/sing-box",
                        .config_path = "/p/config.json",
                        .working_dir = "",
                        .error_log = "/p/singbox_last_error.log"};
  nlohmann::json install = with_token(install_request("edge", paths), "t0k");
  EXPECT_EQ(wire_line(install),
            R"({"cmd":"install","config_path":"/p/config.json",)"
            R"("error_log":"/p/singbox_last_error.log","exe_path":"/p/app",)"
            R"("service":"edge","singbox_path":"/p/sing-box","token":"t0k","working_dir":""})"
            "\n");
  DaemonRequest read = request_fields(install);
  EXPECT_EQ(command_from_name(read.cmd), DaemonCommand::kInstall);
  EXPECT_EQ(read.token, "t0k");
  EXPECT_EQ(read.service, "edge");
  EXPECT_EQ(read.exe_path, paths.exe_path);
  EXPECT_EQ(read.singbox_path, paths.singbox_path);
  EXPECT_EQ(read.config_path, paths.config_path);
  EXPECT_EQ(read.working_dir, paths.working_dir);
  EXPECT_EQ(read.error_log, paths.error_log);

  for (DaemonCommand command : {DaemonCommand::kStatus, DaemonCommand::kStart,
                                DaemonCommand::kStop, DaemonCommand::kRestart,
                                DaemonCommand::kUninstall, DaemonCommand::kClearProxy}) {
    DaemonRequest plain = request_fields(service_request(command, "edge", "/r.json"));
    EXPECT_EQ(command_from_name(plain.cmd), command) << plain.cmd;
    EXPECT_EQ(plain.service, "edge");
    EXPECT_EQ(plain.config_path, "/r.json");
    EXPECT_EQ(plain.token, std::nullopt);
  }
}

TEST(HelperProtocol, APingCarriesItsCommandAloneAndTheDaemonGivesItTheDefaultService) {
  nlohmann::json ping = ping_request();
  EXPECT_TRUE(is_ping_request(ping));
  EXPECT_EQ(wire_line(ping), "{\"cmd\":\"ping\"}\n");
  EXPECT_EQ(request_fields(ping).service, kDefaultServiceName);
  EXPECT_FALSE(is_ping_request(service_request(DaemonCommand::kStatus, "ping")));
  EXPECT_FALSE(is_ping_request(nlohmann::json::array({"ping"})));
  // A value that is no object still reaches the daemon as an object with the token.
  EXPECT_EQ(wire_line(with_token(nlohmann::json("x"), "t")), "{\"token\":\"t\"}\n");
}

// The daemon's own job is named as a service "helper" would be: that name is refused.
TEST(HelperProtocol, TheDaemonsJobIsTheOneAServiceMayNotTake) {
  EXPECT_EQ(service_label("helper"), kDaemonLabel);
  EXPECT_EQ(service_plist_path(kLaunchDaemonsDir, "helper").string(), kDaemonPlistPath);
  EXPECT_EQ(service_name_refusal("Helper"), kInvalidServiceName);
}

// Every reply the daemon writes, through the wire, as the application reads it back.
TEST(HelperProtocol, WhatTheDaemonRepliesTheApplicationReadsBack) {
  auto through_wire = [](const nlohmann::json& reply) {
    std::string line = wire_line(reply);
    EXPECT_TRUE(line.ends_with('\n'));
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    return nlohmann::json::parse(line);
  };
  EXPECT_EQ(wire_line(ok_reply()), "{\"ok\":true}\n");
  EXPECT_EQ(reply_result(through_wire(ok_reply())), ok_reply());
  EXPECT_FALSE(is_pong_reply(through_wire(ok_reply())));

  EXPECT_EQ(wire_line(pong_reply()), "{\"ok\":true,\"pong\":true}\n");
  EXPECT_TRUE(is_pong_reply(through_wire(pong_reply())));

  for (std::string_view text : {kUnknownCommand, kUnauthorized, kLineTooLong, kBusy,
                                kInvalidServiceName, std::string_view("启动失败: 服务\n未找到")}) {
    nlohmann::json back = through_wire(error_reply(text));
    EXPECT_EQ(reply_result(back), std::unexpected(std::string(text)));
    EXPECT_FALSE(is_pong_reply(back));
  }
  EXPECT_EQ(wire_line(error_reply(kBusy)), "{\"error\":\"busy\",\"ok\":false}\n");

  const ServiceStatus statuses[] = {{ServiceState::kRunning, 4242u},
                                    {ServiceState::kRunning, 4294967295u},
                                    {ServiceState::kStopped, std::nullopt},
                                    {ServiceState::kNotInstalled, std::nullopt}};
  for (const ServiceStatus& status : statuses) {
    nlohmann::json back = through_wire(status_reply(status));
    ASSERT_TRUE(reply_result(back));
    EXPECT_EQ(status_from_reply(back), status);
    EXPECT_EQ(state_from_name(state_name(status.state)), status.state);
  }
  EXPECT_EQ(wire_line(status_reply({ServiceState::kNotInstalled, std::nullopt})),
            "{\"ok\":true,\"pid\":null,\"state\":\"not_installed\"}\n");

  // What no daemon of ours writes reads safely: no ok is a failure, an unknown state stopped,
  // a pid that is no process id none.
  EXPECT_EQ(reply_result(nlohmann::json::parse("[]")), std::unexpected(std::string("未知错误")));
  EXPECT_EQ(reply_result(nlohmann::json::parse(R"({"ok":"yes"})")),
            std::unexpected(std::string("未知错误")));
  EXPECT_EQ(status_from_reply(nlohmann::json::parse(R"({"ok":true,"state":"odd","pid":-1})")),
            (ServiceStatus{ServiceState::kStopped, std::nullopt}));
  EXPECT_EQ(
      status_from_reply(nlohmann::json::parse(R"({"ok":true,"state":"running","pid":4294967296})")),
      (ServiceStatus{ServiceState::kRunning, std::nullopt}));
}

}  // namespace
}  // namespace quelvarin::helper
