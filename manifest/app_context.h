// The application's built-in manifest: identity, its one window, the permissions of the page,
// the default window icon and the embedded web assets. Built once per windowed start.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/embedded_assets.h"
#include "manifest/grant.h"
#include "manifest/image.h"

namespace quelvarin::manifest {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
};

struct WindowConfig {
  std::string label;
  std::string url;  // relative to the app's own asset origin
  std::string title;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool center = false;
  bool transparent = false;
  bool decorations = true;
  bool visible = true;
  bool resizable = true;
  bool shadow = true;
  bool create = true;
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::string minimum_system_version;
};

struct BuildSettings {
  std::string dev_url;
  std::string frontend_dist;
};

struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::string package_name;
  SemanticVersion package_version;
  std::vector<WindowConfig> windows;
  BundleSettings bundle;
  BuildSettings build;
  std::optional<std::string> content_security_policy;
  Grant grant;
  std::optional<RgbaImage> default_window_icon;
  const EmbeddedAssetTable* assets = nullptr;
};

AppContext build_app_context();

// Why the manifest could not be built on its thread: the thread did not start, or building threw.
// Both are fatal to a windowed start; the caller ends the process (see run_windowed_app).
struct BuildFailure {
  enum class Stage { start_thread, build };
  Stage stage = Stage::build;
  std::string text;
};

// Builds the manifest on a thread of its own with an 8 MiB stack and waits for it.
std::expected<AppContext, BuildFailure> build_app_context_on_thread();

// The application's own artwork: a 32 x 32 RGBA image.
RgbaImage default_icon_image();

}  // namespace quelvarin::manifest
