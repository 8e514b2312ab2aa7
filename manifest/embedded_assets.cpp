/*
 * Turns a requested path into one entry of a sorted table and unpacks that entry. resolve
 * normalises the path and tries a fixed series of keys through find, so normalize_asset_key has to
 * spell keys just as the table does, with one leading slash. decompress_asset then works on the
 * entry found, while asset_content_type needs only a path.
 */
#include "manifest/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace quelvarin::manifest {

std::string normalize_asset_key(std::string_view request_path) {
  // Without "?" or "#" the search gives npos and the whole path is kept; "/a.js?v=1" becomes
  // "/a.js".
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return "/index.html";
  return "/" + std::string(path);
}

const EmbeddedAsset* EmbeddedAssetTable::find(std::string_view key) const {
  // The binary search relies on the table being sorted by path; an entry out of order could be
  // missed.
  auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.path < k; });
  return it != assets_.end() && it->path == key ? &*it : nullptr;
}

const EmbeddedAsset* EmbeddedAssetTable::resolve(std::string_view request_path) const {
  std::string key = normalize_asset_key(request_path);
  if (const EmbeddedAsset* hit = find(key)) return hit;
  if (const EmbeddedAsset* hit = find(key + ".html")) return hit;
  std::string folder = key;
  // "/docs/" becomes "/docs", so the next key is "/docs/index.html" without a doubled slash. The
  // key is never empty here, so back() is valid.
  if (folder.back() == '/') folder.pop_back();
  if (const EmbeddedAsset* hit = find(folder + "/index.html")) return hit;
  return find("/index.html");
}

std::expected<std::vector<std::uint8_t>, std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::vector<std::uint8_t> out(asset.size);
  std::size_t out_size = out.size();
  // Decoding into a buffer of exactly the recorded size also rejects a stream that is longer.
  BrotliDecoderResult result =
      BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(), &out_size, out.data());
  // out_size went in as the capacity and came back as the bytes written, so this also catches a
  // stream that is too short.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) {
    return std::unexpected("corrupt embedded asset " + std::string(asset.path));
  }
  return out;
}

std::string_view asset_content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
  }};
  // Only the last segment counts: "/v1.2/readme" has no extension. Without a slash, npos + 1 wraps
  // to 0 and keeps the whole path.
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  std::size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace quelvarin::manifest
