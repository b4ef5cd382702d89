/*
 * Reads the start of an SMB message. It classifies the message by its four protocol id bytes,
 * decodes the header fields the program uses, and maps command codes to their names.
 */
#include "capture/smb2_header.h"

#include <algorithm>

namespace tov {
namespace {

constexpr std::uint8_t kSmb2Id[4] = {0xFE, 'S', 'M', 'B'};
constexpr std::uint8_t kSmb1Id[4] = {0xFF, 'S', 'M', 'B'};
constexpr std::uint8_t kTransformId[4] = {0xFD, 'S', 'M', 'B'};

}  // namespace

Smb2Protocol Smb2ProtocolOf(const ByteReader& header) {
  // Fewer than four captured bytes give no id, hence Other.
  const auto id = header.bytes(0, 4);
  if (!id) return Smb2Protocol::Other;
  if (std::equal(id->begin(), id->end(), kSmb2Id)) return Smb2Protocol::Smb2;
  if (std::equal(id->begin(), id->end(), kSmb1Id)) return Smb2Protocol::Smb1;
  if (std::equal(id->begin(), id->end(), kTransformId)) return Smb2Protocol::Transform;
  return Smb2Protocol::Other;
}

std::optional<SMB2_HEADER_ST> Smb2HeaderRead(const ByteReader& header) {
  if (!header.has(0, kSmb2HeaderSize)) return std::nullopt;
  SMB2_HEADER_ST h{};
  std::copy_n(header.bytes(0, 4)->begin(), 4, h.ProtocolId);
  // Once has(0, 64) holds, each read lies inside the header (the last ends at 40 + 8 = 48), so
  // dereferencing without a check cannot fail.
  h.Command = *header.le16(kSmb2CommandAt);
  h.ProcessId = *header.le32(kSmb2ProcessIdAt);
  h.TreeId = *header.le32(kSmb2TreeIdAt);
  h.SessionId = *header.le64(kSmb2SessionIdAt);
  return h;
}

const char16_t* Smb2CommandName(std::uint16_t command) {
  // A linear scan of the 19 codes; each name sits at its code's index.
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    if (smb_cmd_code[i] == command) return smb_cmd_code_name[i];
  }
  return nullptr;
}

}  // namespace tov
