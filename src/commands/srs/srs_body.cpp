#include "commands/srs/srs_body.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

namespace quelvarin::srs {
namespace {

SrsResult<std::vector<std::uint8_t>> inflate_zlib(std::span<const std::uint8_t> in,
                                                  std::size_t max_size) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected("decompress: out of memory");
  struct End {
    z_stream& zs;
    ~End() { inflateEnd(&zs); }
  } end{zs};

  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
  // Inflated straight into the answer, which grows by doubling from a guess at the usual
  // ratio: no chunk to copy from, few reallocations.
  std::vector<std::uint8_t> out(std::min<std::size_t>(max_size + 1,
                                                      std::max<std::size_t>(in.size() * 3, 4096)));
  std::size_t used = 0;
  while (true) {
    if (used == out.size()) {
      if (out.size() > max_size) {
        return std::unexpected(fmt::format("decompress: body larger than {} MiB", max_size >> 20));
      }
      out.resize(std::min<std::size_t>(out.size() * 2, max_size + 1));
    }
    zs.next_out = out.data() + used;
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - used, UINT_MAX));
    const std::size_t room = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      return std::unexpected("decompress: corrupt deflate stream");
    }
    if (rc == Z_MEM_ERROR) return std::unexpected("decompress: out of memory");
    // No progress possible: the input ended before the stream did.
    if (rc == Z_BUF_ERROR) return std::unexpected("decompress: unexpected end of stream");
    used += room - zs.avail_out;
    if (used > max_size) {
      return std::unexpected(fmt::format("decompress: body larger than {} MiB", max_size >> 20));
    }
    if (rc == Z_STREAM_END) {
      out.resize(used);
      return out;
    }
  }
}

}  // namespace

SrsResult<SrsCursor> open_srs_body(std::span<const std::uint8_t> file, std::size_t max_body_size) {
  if (file.size() < 4 || file[0] != 'S' || file[1] != 'R' || file[2] != 'S') {
    return std::unexpected("invalid SRS magic");
  }
  auto body = inflate_zlib(file.subspan(4), max_body_size);
  if (!body) return std::unexpected(std::move(body.error()));
  return SrsCursor(std::move(*body));
}

}  // namespace quelvarin::srs
