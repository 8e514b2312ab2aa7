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

}  // namespace
}  // namespace quelvarin::helper
