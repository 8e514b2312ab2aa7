// The frame of a rule-set file: the "SRS" magic, a version byte and one zlib stream that holds
// the body.
#pragma once

#include <cstdint>
#include <span>

#include "commands/srs/srs_cursor.h"

namespace quelvarin::srs {

// Larger bodies are refused: real rule sets inflate to a few MiB, and a small hostile file could
// otherwise inflate until memory runs out.
inline constexpr std::size_t kMaxBodySize = std::size_t{256} << 20;

// Checks the magic and inflates the whole stream (Adler-32 verified); bytes after the stream
// are ignored.
SrsResult<SrsCursor> open_srs_body(std::span<const std::uint8_t> file,
                                   std::size_t max_body_size = kMaxBodySize);

}  // namespace quelvarin::srs
