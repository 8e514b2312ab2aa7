#include "common/json_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace quelvarin {
namespace {

#ifdef MAP_NORESERVE
constexpr int kReserveFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
#else
constexpr int kReserveFlags = MAP_PRIVATE | MAP_ANONYMOUS;
#endif

}  // namespace

ReservedBuffer::ReservedBuffer(std::size_t max_size) : max_size_(max_size) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (max_size > SIZE_MAX - 2 * page) throw std::bad_alloc();
  reserved_ = (max_size + 1 + page - 1) / page * page;
  void* range = mmap(nullptr, reserved_, PROT_READ | PROT_WRITE, kReserveFlags, -1, 0);
  if (range == MAP_FAILED) throw std::bad_alloc();
  // Fresh anonymous pages read as zeros: the text is NUL-terminated at every size.
  data_ = static_cast<char*>(range);
}

ReservedBuffer::ReservedBuffer(ReservedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      max_size_(std::exchange(other.max_size_, 0)),
      reserved_(std::exchange(other.reserved_, 0)),
      stale_(std::exchange(other.stale_, 0)) {}

ReservedBuffer& ReservedBuffer::operator=(ReservedBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    max_size_ = std::exchange(other.max_size_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
    stale_ = std::exchange(other.stale_, 0);
  }
  return *this;
}

ReservedBuffer::~ReservedBuffer() {
  release();
}

void ReservedBuffer::release() {
  if (data_ != nullptr) munmap(data_, reserved_);
  data_ = nullptr;
}

void ReservedBuffer::keep_pages(std::size_t resident) {
  if (data_ == nullptr) return;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t kept = std::min(reserved_, (resident + page - 1) / page * page);
  if (kept >= std::max(size_, stale_)) return;
  // Best effort: pages the call leaves stay as they are, and are zeroed when reused.
  if (kept >= size_ && madvise(data_ + kept, reserved_ - kept, MADV_DONTNEED) == 0) {
    stale_ = std::min(stale_, kept);
  }
}

void ReservedBuffer::refuse() {
  throw std::length_error("text larger than its buffer");
}

JsonText::JsonText(ReservedBuffer text, Recycler recycle) {
  text.seal();
  if (recycle == nullptr) {
    text_ = std::make_shared<const ReservedBuffer>(std::move(text));
    return;
  }
  // Should the shared count fail to be made, the deleter runs at once.
  text_ = std::shared_ptr<const ReservedBuffer>(
      new ReservedBuffer(std::move(text)), [recycle](const ReservedBuffer* b) {
        std::unique_ptr<ReservedBuffer> held(const_cast<ReservedBuffer*>(b));
        recycle(std::move(*held));
      });
}

JsonText::JsonText(std::string_view text) {
  ReservedBuffer buffer(text.size());
  buffer.append(text);
  text_ = std::make_shared<const ReservedBuffer>(std::move(buffer));
}

void append_json_string(ReservedBuffer& out, std::string_view value) {
  // Eight bytes at a time: whether any is above ASCII, and whether any needs escaping (below
  // 0x20, a quote or a backslash; a byte's high bit in `special` marks one).
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  auto zero_byte = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  std::uint64_t high = 0, special = 0;
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, value.data() + i, 8);
    high |= v & kHighs;
    special |= ((v - kOnes * 0x20) & ~v & kHighs) | zero_byte(v ^ (kOnes * '"')) |
               zero_byte(v ^ (kOnes * '\\'));
  }
  for (; i < value.size(); ++i) {
    const auto u = static_cast<unsigned char>(value[i]);
    high |= u & 0x80;
    special |= u < 0x20 || u == '"' || u == '\\';
  }
  if (high != 0 && !is_valid_utf8(value)) {
    // Rare enough (the listing's own texts are decoded already) to leave the replacing to the
    // dump itself, which keeps its exact choice of what one U+FFFD stands for.
    out.append(nlohmann::json(std::string(value))
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  if (special == 0) {
    out.push_back('"');
    out.append(value);
    out.push_back('"');
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(value.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append({escaped, sizeof escaped});
      }
    }
  }
  out.append(value.substr(plain_from));
  out.push_back('"');
}

JsonText json_string_text(std::string_view value) {
  // Room for the worst case, six bytes for each byte; only what is written takes memory.
  ReservedBuffer out(2 + 6 * value.size());
  append_json_string(out, value);
  return JsonText(std::move(out));
}

}  // namespace quelvarin
