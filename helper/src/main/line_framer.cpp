/*
 * Holds received bytes until a line feed completes a line. scanned_ marks the part already
 * searched, so a line arriving in pieces is not searched from its start each time.
 */
#include "line_framer.h"

namespace quelvarin::helper {

LineFramer::Next LineFramer::next(std::string& line) {
  auto end = pending_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = pending_.size();
    return pending_.size() > max_line_ ? Next::kTooLong : Next::kNeedMore;
  }
  // The refused line stays pending, so asking again gives kTooLong again.
  if (end > max_line_) return Next::kTooLong;
  line.assign(pending_, 0, end);
  pending_.erase(0, end + 1);
  scanned_ = 0;
  return Next::kLine;
}

LineFramer::Next LineFramer::finish(std::string& line) {
  if (pending_.empty()) return Next::kNeedMore;
  if (pending_.size() > max_line_) return Next::kTooLong;
  line = std::move(pending_);
  pending_.clear();
  scanned_ = 0;
  return Next::kLine;
}

}  // namespace quelvarin::helper
