/*
 * Computes SHA-256 digests with OpenSSL's EVP interface and returns them as hexadecimal text. A
 * Sha256 object goes through start, then the update calls, then hex_digest once; sha256_of_fd
 * drives that sequence over a descriptor, while sha256_hex handles bytes already in memory in one
 * call.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace quelvarin {

void Sha256::Free::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

std::expected<Sha256, int> Sha256::start() {
  std::unique_ptr<evp_md_ctx_st, Free> context(EVP_MD_CTX_new());
  // A failed initialisation is reported as ENOMEM too, just like a missing context.
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(ENOMEM);
  }
  return Sha256(std::move(context));
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

std::expected<std::string, int> Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) return std::unexpected(EIO);
  std::string hex;
  // SHA-256 sets length to 32, which gives 64 characters. The padding keeps leading zeros: byte 10
  // becomes "0a".
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::expected<std::string, int> sha256_of_fd(int fd, std::size_t max_size,
                                             const DigestPiece& each_piece) {
  auto digest = Sha256::start();
  if (!digest) return std::unexpected(digest.error());
  std::vector<char> piece(std::size_t{64} << 10);
  std::size_t total = 0;
  for (;;) {
    ssize_t n = read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    // Checked before the piece is used, so the piece that crosses the limit never reaches
    // each_piece, though earlier ones already have. Exactly max_size bytes pass.
    if (total > max_size) return std::unexpected(EFBIG);
    std::string_view bytes(piece.data(), static_cast<std::size_t>(n));
    digest->update(bytes);
    if (each_piece) {
      if (auto done = each_piece(bytes); !done) return std::unexpected(done.error());
    }
  }
  return digest->hex_digest();
}

}  // namespace quelvarin
