#include "commands/srs/srs_body.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

namespace quelvarin::srs {
namespace {

SrsResult<ReservedBuffer> inflate_zlib(std::span<const std::uint8_t> in, std::size_t max_size) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected("decompress: out of memory");
  struct End {
    z_stream& zs;
    ~End() { inflateEnd(&zs); }
  } end{zs};

  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
  // Inflated straight into a range with room for the largest body: nothing is copied to grow,
  // and only the body's own pages are ever touched.
  ReservedBuffer out(max_size + 1);
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(out.tail());
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.room(), UINT_MAX));
    const std::size_t room = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      return std::unexpected("decompress: corrupt deflate stream");
    }
    if (rc == Z_MEM_ERROR) return std::unexpected("decompress: out of memory");
    // No progress possible: the input ended before the stream did, or the body filled its room.
    if (rc == Z_BUF_ERROR && out.room() > 0) {
      return std::unexpected("decompress: unexpected end of stream");
    }
    out.commit(room - zs.avail_out);
    if (out.size() > max_size) {
      return std::unexpected(fmt::format("decompress: body larger than {} MiB", max_size >> 20));
    }
    if (rc == Z_STREAM_END) return out;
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
