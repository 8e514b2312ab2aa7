/*
 * Builds single lines of property-list XML; both line writers pass their text through the one
 * escaper before adding tags.
 */
#include "common/plist_text.h"

namespace quelvarin {

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each source character is looked at once, so the ampersand of an added entity is never escaped
  // again; quotes pass unchanged, which suits element content but not attribute values.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string plist_string_line(std::string_view value) {
  return "<string>" + xml_escape(value) + "</string>\n";
}

std::string plist_key_line(std::string_view key) {
  return "<key>" + xml_escape(key) + "</key>\n";
}

}  // namespace quelvarin
