#include "smb2/der.h"

namespace tov::smb2 {
namespace {

// [X.690] 8.1.2.4: tag numbers above 30 take more identifier octets; no
// token the agent reads has one.
constexpr std::uint8_t kHighTagNumber = 0x1f;
// [X.690] 8.1.3.5: the long form's first octet counts the length octets;
// 0x80 alone is the indefinite form, which DER forbids.
constexpr std::uint8_t kLongForm = 0x80;
// No token is 4 GiB long: a fifth length octet is not believed.
constexpr std::size_t kMaxLengthOctets = 4;

}  // namespace

std::optional<DerValue> DerReader::Peek(std::size_t& size) const {
  const auto tag = bytes_.u8(at_);
  const auto first = bytes_.u8(at_ + 1);
  if (!tag || !first || (*tag & kHighTagNumber) == kHighTagNumber) return std::nullopt;
  std::size_t header = 2;
  std::size_t length = *first;
  if ((*first & kLongForm) != 0) {
    const std::size_t octets = *first & ~kLongForm;
    if (octets == 0 || octets > kMaxLengthOctets) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) {
      const auto octet = bytes_.u8(at_ + header + i);
      if (!octet) return std::nullopt;
      length = length << 8 | *octet;
    }
    header += octets;
  }
  const auto whole = bytes_.bytes(at_, header + length);
  if (!whole) return std::nullopt;
  size = header + length;
  return DerValue{*tag, whole->subspan(header), *whole};
}

std::optional<DerValue> DerReader::Next() {
  std::size_t size = 0;
  auto value = Peek(size);
  at_ = value ? at_ + size : bytes_.size();
  return value;
}

std::optional<DerValue> DerReader::NextIf(std::uint8_t tag) {
  std::size_t size = 0;
  auto value = Peek(size);
  if (!value || value->tag != tag) return std::nullopt;
  at_ += size;
  return value;
}

bool DerReader::Skip(std::size_t n) {
  if (!bytes_.has(at_, n)) return false;
  at_ += n;
  return true;
}

std::optional<DerReader> DerReader::Enter(const DerValue& value) const {
  if (depth_ + 1 > kMaxDerDepth) return std::nullopt;
  return DerReader(value.content, depth_ + 1);
}

}  // namespace tov::smb2
