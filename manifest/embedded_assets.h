// The built web user interface, carried inside the executable: every file of the web build,
// Brotli-compressed at build time and decompressed per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelvarin::manifest {

struct EmbeddedAsset {
  std::string_view path;                 // absolute within the app's origin, e.g. "/index.html"
  std::span<const std::uint8_t> stored;  // Brotli stream, 22-bit window
  std::size_t size = 0;                  // decompressed size
};

class EmbeddedAssetTable {
 public:
  explicit EmbeddedAssetTable(std::span<const EmbeddedAsset> assets) : assets_(assets) {}

  // The generated table of the web build.
  static const EmbeddedAssetTable& built_in();

  // Resolves a requested path: the path itself, then "{}.html", "{}/index.html", and finally
  // "/index.html", so every path of the origin that names no file serves the page.
  const EmbeddedAsset* resolve(std::string_view request_path) const;
  // Exact lookup of a normalised key.
  const EmbeddedAsset* find(std::string_view key) const;

  std::span<const EmbeddedAsset> assets() const { return assets_; }

 private:
  std::span<const EmbeddedAsset> assets_;  // sorted by path
};

// "/index.html" for "", "index.html", "//index.html?x#y" and the like: one leading slash, no
// query, no fragment.
std::string normalize_asset_key(std::string_view request_path);

std::expected<std::vector<std::uint8_t>, std::string> decompress_asset(const EmbeddedAsset& asset);

// MIME type by the file's extension.
std::string_view asset_content_type(std::string_view path);

// SHA-256 of each decompressed script, written as a content-security-policy hash source
// ('sha256-<base64>'). No policy is configured, so nothing reads them at run time.
std::span<const std::string_view> script_hash_sources();

}  // namespace quelvarin::manifest
