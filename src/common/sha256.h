#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace quelvarin {

// SHA-256 over bytes fed in pieces, for inputs too large to hold at once.
class Sha256 {
 public:
  // Fails (with an errno value) only when no digest context can be had.
  static std::expected<Sha256, int> start();

  void update(std::string_view bytes);
  // 64 lowercase hexadecimal characters; the digest is finished after this.
  std::expected<std::string, int> hex_digest();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  explicit Sha256(std::unique_ptr<evp_md_ctx_st, Free> context) : context_(std::move(context)) {}
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

// The SHA-256 of `bytes` as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// What a digest of a descriptor does with each piece it reads besides digesting it (writing it on
// into a copy, say); an errno value ends the reading.
using DigestPiece = std::function<std::expected<void, int>(std::string_view)>;

// The SHA-256 of what is left to read from `fd`, read a fixed piece at a time: EFBIG past
// `max_size` bytes, otherwise the errno of a failed read or of `each_piece`.
std::expected<std::string, int> sha256_of_fd(int fd, std::size_t max_size,
                                             const DigestPiece& each_piece = {});

}  // namespace quelvarin
