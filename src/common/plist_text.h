// Property-list XML as launchd reads it, written line by line by the daemon's and the
// application's job writers.
#pragma once

#include <string>
#include <string_view>

namespace quelvarin {

inline constexpr std::string_view kPlistHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"\n"
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
inline constexpr std::string_view kPlistTail = "</plist>\n";

// Text content escaped for XML: "&", "<" and ">".
std::string xml_escape(std::string_view text);

// One "<string>…</string>" line with the value escaped.
std::string plist_string_line(std::string_view value);
// One "<key>…</key>" line with the key escaped.
std::string plist_key_line(std::string_view key);

}  // namespace quelvarin
