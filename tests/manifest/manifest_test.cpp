/*
 * Compares what is built into the program with the files it came from and with fixed expectations.
 * The asset tests decompress each stored file and match it against the web build on disk, then try
 * lookup and content types on small tables. The grant tests probe which window may call which
 * operation and which addresses it may open. The context tests check the application's settings
 * against literal values, then against the bundle's property list and icons.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "common/process.h"
#include "manifest/app_context.h"

namespace quelvarin::manifest {
namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string rather than an
// error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(EmbeddedAssets, EveryFileOfTheWebBuildIsStoredExactly) {
  const fs::path dist = QUELVARIN_WEB_DIST;
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    // Paths are kept relative to the build with a leading slash, the form the assets use:
    // assets/app.js under dist becomes "/assets/app.js".
    if (entry.is_regular_file()) on_disk.insert("/" + fs::relative(entry.path(), dist).string());
  }
  std::set<std::string> embedded;
  const fs::path scratch = fs::temp_directory_path() / ("asset-" + std::to_string(getpid()));
  for (const EmbeddedAsset& asset : EmbeddedAssetTable::built_in().assets()) {
    embedded.insert(std::string(asset.path));
    // The leading slash has to go: joining a path with an absolute one discards the left side, and
    // the file would be sought at the root instead of under dist.
    std::string original = read_file(dist / std::string(asset.path.substr(1)));
    auto bytes = decompress_asset(asset);
    ASSERT_TRUE(bytes) << asset.path;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), original) << asset.path;
    // The stream declares a 22-bit window: first bit 1, next three bits 22 - 17.
    EXPECT_EQ(asset.stored[0] & 0x0F, 0x0B) << asset.path;

    // An independent decoder accepts the stored bytes.
    std::ofstream(scratch, std::ios::binary)
        .write(reinterpret_cast<const char*>(asset.stored.data()),
               static_cast<std::streamsize>(asset.stored.size()));
    // The temporary stream above is closed at the end of its statement, so the file is complete
    // before brotli opens it.
    auto out = run_process({"brotli", {"-d", "-c", scratch.string()}});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status.code, 0) << out->stderr_data;
    EXPECT_EQ(out->stdout_data, original) << asset.path;
  }
  fs::remove(scratch);
  EXPECT_EQ(embedded, on_disk);
  // Two empty sets would also compare equal, so one known file must be present.
  EXPECT_TRUE(embedded.contains("/index.html"));
}

TEST(EmbeddedAssets, CorruptStreamIsAnErrorNotACrash) {
  const std::uint8_t garbage[] = {0x0B, 0xFF, 0x00, 0x12};
  EXPECT_FALSE(decompress_asset({"/x.js", garbage, 100}));
  const EmbeddedAsset& real = *EmbeddedAssetTable::built_in().find("/index.html");
  // Half of a genuine stream with the full size declared: a stream that breaks off must give an
  // error, not the part decoded so far.
  EXPECT_FALSE(
      decompress_asset({"/index.html", real.stored.first(real.stored.size() / 2), real.size}));
}

TEST(EmbeddedAssets, LookupOrderAndNormalisation) {
  static const std::uint8_t none[] = {0};
  const EmbeddedAsset assets[] = {
      {"/about.html", none, 0},  {"/assets/app.js", none, 0}, {"/docs/index.html", none, 0},
      {"/favicon.png", none, 0}, {"/index.html", none, 0},
  };
  EmbeddedAssetTable table(assets);
  struct Case {
    const char* request;
    const char* served;
  };
  // An exact path is served once the query, the fragment and extra leading slashes are gone.
  // Otherwise .html is added, as for "/about", or a directory's index is served, as for "/docs".
  // Whatever matches none of these gets "/index.html", even a name that differs only in case.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/favicon.png", "/favicon.png"},
      {"favicon.png", "/favicon.png"},
      {"//favicon.png", "/favicon.png"},
      {"/assets/app.js?v=3#top", "/assets/app.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/overview", "/index.html"},
      {"/proxies?x=1", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"/FAVICON.PNG", "/index.html"},
  };
  for (const auto& c : cases) {
    const EmbeddedAsset* hit = table.resolve(c.request);
    ASSERT_NE(hit, nullptr) << c.request;
    EXPECT_EQ(hit->path, c.served) << c.request;
  }
}

TEST(EmbeddedAssets, ContentTypeByExtension) {
  // The extension counts in either case, as a.CSS shows, and only in the last path segment: the
  // .js in "/dir.js/file" belongs to a directory, so the type is the generic one.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-X.js", "text/javascript"},
      {"/assets/a.CSS", "text/css"},
      {"/favicon.png", "image/png"},
      {"/fonts/flags.woff2", "font/woff2"},
      {"/logo.svg", "image/svg+xml"},
      {"/data.json", "application/json"},
      {"/noextension", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(asset_content_type(path), type) << path;
}

TEST(Grant, MainWindowMayCallItsOneHundredAndFourOperationsOnly) {
  Grant grant = Grant::main_window();
  EXPECT_EQ(grant.operations().size(), 104u);
  // A set drops duplicates, so one operation listed twice would leave 103 here while the list
  // still held 104.
  std::set<std::string> unique(grant.operations().begin(), grant.operations().end());
  EXPECT_EQ(unique.size(), 104u);
  for (const char* allowed :
       {"plugin:window|show", "plugin:window|close", "plugin:window|minimize",
        "plugin:window|toggle_maximize", "plugin:window|start_dragging", "plugin:event|listen",
        "plugin:dialog|open", "plugin:shell|open", "plugin:window-state|save_window_state",
        "plugin:menu|set_as_windows_menu_for_nsapp"}) {
    EXPECT_TRUE(grant.allows("main", allowed)) << allowed;
    EXPECT_FALSE(grant.allows("other", allowed)) << allowed;
  }
  // Names are compared exactly: a trailing space, a capital letter or a missing "plugin:" prefix
  // is enough for a refusal.
  for (const char* refused :
       {"plugin:window|set_size", "plugin:window|set_position", "plugin:window|create",
        "plugin:window|set_decorations", "plugin:window|show ", "plugin:Window|show",
        "plugin:fs|read_file", "plugin:shell|execute", "window|show", "service_status"}) {
    EXPECT_FALSE(grant.allows("main", refused)) << refused;
  }
}

TEST(Grant, ShellOpenIsScopedToWebAddresses) {
  Grant grant = Grant::main_window();
  for (const char* url : {"http://127.0.0.1:9090/ui/", "https://example.com/a?b#c"}) {
    EXPECT_TRUE(grant.allows_shell_open(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "/usr/bin/x",
                          "quelvarin://localhost/", " http://x", "HTTPX://x", ""}) {
    EXPECT_FALSE(grant.allows_shell_open(url)) << url;
  }
}

TEST(AppContext, IdentityWindowAndIcon) {
  AppContext context = build_app_context_on_thread().value();
  EXPECT_EQ(context.identifier, "quelvarin");
  EXPECT_EQ(context.version, "2.3.6");
  EXPECT_EQ(context.package_version.major, 2u);
  EXPECT_EQ(context.package_version.minor, 3u);
  EXPECT_EQ(context.package_version.patch, 6u);
  EXPECT_FALSE(context.content_security_policy);
  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Quelvarin");
  EXPECT_EQ(main.width, 1100);
  EXPECT_EQ(main.height, 700);
  EXPECT_EQ(main.min_width, 800);
  EXPECT_EQ(main.min_height, 500);
  EXPECT_FALSE(main.max_width);
  EXPECT_TRUE(main.center && main.transparent && main.resizable && main.shadow && main.create);
  EXPECT_FALSE(main.decorations || main.visible);
  EXPECT_EQ(context.bundle.minimum_system_version, "10.13");
  EXPECT_EQ(context.bundle.icons.size(), 5u);
  ASSERT_TRUE(context.default_window_icon);
  EXPECT_EQ(context.default_window_icon->width, 32u);
  EXPECT_EQ(context.default_window_icon->height, 32u);
  // Four bytes a pixel: 32 * 32 * 4 = 4096.
  EXPECT_EQ(context.default_window_icon->rgba.size(), 4096u);
  ASSERT_NE(context.assets, nullptr);
  // One hash source per script of the build.
  std::size_t scripts = 0;
  for (const auto& asset : context.assets->assets()) scripts += asset.path.ends_with(".js");
  EXPECT_EQ(script_hash_sources().size(), scripts);
  for (auto source : script_hash_sources()) EXPECT_TRUE(source.starts_with("'sha256-")) << source;
}

TEST(AppContext, BundleCarriesItsPropertyListAndIcons) {
  AppContext context = build_app_context();
  const fs::path contents = QUELVARIN_BUNDLE_CONTENTS;
  std::string plist = read_file(contents / "Info.plist");
  ASSERT_FALSE(plist.empty());
  EXPECT_TRUE(plist.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
  // Finds the string after a key, relying on the exact layout: the key, a line break, one tab,
  // then the string tag. For CFBundleIconFile that is icon.icns. A key that is missing or laid out
  // otherwise gives "(absent)", which no expected value equals.
  auto value_of = [&](const std::string& key) {
    std::string tag = "<key>" + key + "</key>\n\t<string>";
    auto at = plist.find(tag);
    if (at == std::string::npos) return std::string("(absent)");
    at += tag.size();
    return plist.substr(at, plist.find("</string>", at) - at);
  };
  EXPECT_EQ(value_of("LSMinimumSystemVersion"), context.bundle.minimum_system_version);
  EXPECT_EQ(value_of("CFBundleIdentifier"), context.identifier);
  EXPECT_EQ(value_of("CFBundleShortVersionString"), context.version);
  EXPECT_EQ(value_of("CFBundleExecutable"), "quelvarin");
  EXPECT_EQ(value_of("CFBundleIconFile"), "icon.icns");

  // The five icons of the bundle settings, each in its own format and size.
  struct Icon {
    std::string magic;
    unsigned side;  // PNG only
  };
  // The explicit length for icon.ico is needed because its mark begins with a zero byte: built
  // from the bare literal the string would be empty, and every file starts with an empty string.
  const std::map<std::string, Icon> expected{
      {"32x32.png", {"\x89PNG", 32}},          {"128x128.png", {"\x89PNG", 128}},
      {"128x128@2x.png", {"\x89PNG", 256}},    {"icon.icns", {"icns", 0}},
      {"icon.ico", {std::string("\0\0\1\0", 4), 0}},
  };
  ASSERT_EQ(context.bundle.icons.size(), expected.size());
  for (const std::string& icon : context.bundle.icons) {
    SCOPED_TRACE(icon);
    std::string name = fs::path(icon).filename().string();
    ASSERT_TRUE(expected.contains(name));
    std::string data = read_file(contents / "Resources" / name);
    // The size reads below reach byte 23, so the file must be longer than that before they run.
    ASSERT_GT(data.size(), 24u);
    EXPECT_TRUE(data.starts_with(expected.at(name).magic));
    if (unsigned side = expected.at(name).side) {
      // PNG stores numbers with the high byte first: 00 00 01 00 reads as 256. Without the cast to
      // an unsigned byte, a char above 0x7F could be negative and fill the upper bits with ones.
      auto be32 = [&](std::size_t at) {
        return (unsigned(std::uint8_t(data[at])) << 24) | (unsigned(std::uint8_t(data[at + 1])) << 16) |
               (unsigned(std::uint8_t(data[at + 2])) << 8) | unsigned(std::uint8_t(data[at + 3]));
      };
      // The width follows 8 bytes of signature, 4 of chunk length and 4 of chunk name, hence
      // offset 16.
      EXPECT_EQ(be32(16), side);  // IHDR width
      EXPECT_EQ(be32(20), side);  // IHDR height
    }
  }
}

}  // namespace
}  // namespace quelvarin::manifest
