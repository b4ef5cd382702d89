// A bounds-checked view of captured frame bytes. Every read states its
// offset relative to the view and fails, rather than reading past the
// captured length, when the bytes are not there. Views only ever shrink.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tov {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t size() const { return bytes_.size(); }
  bool has(std::size_t off, std::size_t n) const { return off <= bytes_.size() && n <= bytes_.size() - off; }

  [[nodiscard]] std::optional<std::uint8_t> u8(std::size_t off) const {
    if (!has(off, 1)) return std::nullopt;
    return bytes_[off];
  }
  [[nodiscard]] std::optional<std::uint16_t> le16(std::size_t off) const {
    if (!has(off, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(bytes_[off] | bytes_[off + 1] << 8);
  }
  [[nodiscard]] std::optional<std::uint16_t> be16(std::size_t off) const {
    if (!has(off, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(bytes_[off] << 8 | bytes_[off + 1]);
  }
  [[nodiscard]] std::optional<std::uint32_t> le32(std::size_t off) const {
    if (!has(off, 4)) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 4; i-- > 0;) v = v << 8 | bytes_[off + i];
    return v;
  }
  [[nodiscard]] std::optional<std::uint64_t> le64(std::size_t off) const {
    if (!has(off, 8)) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 8; i-- > 0;) v = v << 8 | bytes_[off + i];
    return v;
  }
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> bytes(std::size_t off, std::size_t n) const {
    if (!has(off, n)) return std::nullopt;
    return bytes_.subspan(off, n);
  }
  // The captured bytes from `off` on, as many as there are (possibly none).
  [[nodiscard]] std::span<const std::uint8_t> tail(std::size_t off, std::size_t max_n) const {
    if (off >= bytes_.size()) return {};
    return bytes_.subspan(off, std::min(max_n, bytes_.size() - off));
  }
  // A view of the bytes from `off` on; empty when `off` is past the end.
  [[nodiscard]] ByteReader from(std::size_t off) const {
    if (off >= bytes_.size()) return ByteReader();
    return ByteReader(bytes_.subspan(off));
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace tov
