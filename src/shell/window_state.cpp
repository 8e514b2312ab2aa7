/*
 * Stores window geometry as a JSON object keyed by window label. save writes the whole map it is
 * given, so labels absent from it disappear from the file, and load reads the entries back.
 */
#include "shell/window_state.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace quelvarin::shell {

std::map<std::string, WindowGeometry> WindowStateStore::load() const {
  std::map<std::string, WindowGeometry> out;
  std::ifstream in(file_);
  if (!in) return out;
  std::stringstream text;
  text << in.rdbuf();
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object()) return out;
  for (const auto& [label, entry] : json.items()) {
    if (!entry.is_object()) continue;
    WindowGeometry g;
    // A missing field or a wrong type throws, which skips this entry alone; the other windows
    // still load.
    try {
      g.width = entry.at("width").get<int>();
      g.height = entry.at("height").get<int>();
      g.x = entry.at("x").get<int>();
      g.y = entry.at("y").get<int>();
      g.maximized = entry.at("maximized").get<bool>();
      g.decorated = entry.at("decorated").get<bool>();
      g.fullscreen = entry.at("fullscreen").get<bool>();
    } catch (const nlohmann::json::exception&) {
      continue;
    }
    // Sizes must be positive, while x and y may be negative.
    if (g.width > 0 && g.height > 0) out[label] = g;
  }
  return out;
}

void WindowStateStore::save(const std::map<std::string, WindowGeometry>& windows) const {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [label, g] : windows) {
    json[label] = {{"width", g.width},
                   {"height", g.height},
                   {"x", g.x},
                   {"y", g.y},
                   {"maximized", g.maximized},
                   {"decorated", g.decorated},
                   {"fullscreen", g.fullscreen}};
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  // The temporary file sits in the same folder, so the rename stays within one file system.
  std::filesystem::path temp = file_;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << json.dump(2) << '\n';
    // A failed write leaves the old file in place. The block closes the stream before the rename.
    if (!out.flush()) return;
  }
  std::filesystem::rename(temp, file_, ec);
}

}  // namespace quelvarin::shell
