#include "capture/smb2_header.h"

#include <algorithm>

#include "common/utf.h"
#include "logs/logs.h"

namespace tov {
namespace {

constexpr std::uint8_t kSmb2Id[4] = {0xFE, 'S', 'M', 'B'};
constexpr std::uint8_t kSmb1Id[4] = {0xFF, 'S', 'M', 'B'};

// [MS-SMB2] 2.2.1.2 field offsets.
constexpr std::size_t kCommandAt = 12;
constexpr std::size_t kProcessIdAt = 32;
constexpr std::size_t kTreeIdAt = 36;
constexpr std::size_t kSessionIdAt = 40;

// The time and length lines that open both forms.
void ConsoleStamp(const TOV_PacketInfo_ST& pkt) {
  TOV_CONSOLE_TRACE(5, "TIME  : %s,%.6d\n", U8(pkt.TimeText).c_str(), pkt.PacketUsec);
  TOV_CONSOLE_TRACE(5, "LEN   : %u\n", pkt.PacketLen);
}
void LogStamp(const TOV_PacketInfo_ST& pkt) {
  TOV_TRACE(4, "TIME  : %s,%.6d\n", U8(pkt.TimeText).c_str(), pkt.PacketUsec);
  TOV_TRACE(4, "LEN   : %u\n", pkt.PacketLen);
}

}  // namespace

Smb2Protocol Smb2ProtocolOf(const ByteReader& header) {
  const auto id = header.bytes(0, 4);
  if (!id) return Smb2Protocol::Other;
  if (std::equal(id->begin(), id->end(), kSmb2Id)) return Smb2Protocol::Smb2;
  if (std::equal(id->begin(), id->end(), kSmb1Id)) return Smb2Protocol::Smb1;
  return Smb2Protocol::Other;
}

std::optional<SMB2_HEADER_ST> Smb2HeaderRead(const ByteReader& header) {
  if (!header.has(0, kSmb2HeaderSize)) return std::nullopt;
  SMB2_HEADER_ST h{};
  std::copy_n(header.bytes(0, 4)->begin(), 4, h.ProtocolId);
  h.Command = *header.le16(kCommandAt);
  h.ProcessId = *header.le32(kProcessIdAt);
  h.TreeId = *header.le32(kTreeIdAt);
  h.SessionId = *header.le64(kSessionIdAt);
  return h;
}

const char16_t* Smb2CommandName(std::uint16_t command) {
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    if (smb_cmd_code[i] == command) return smb_cmd_code_name[i];
  }
  return nullptr;
}

void Smb2HeaderTraceResponse(const TOV_PacketInfo_ST& pkt) {
  const unsigned command = pkt.Header.Command;
  ConsoleStamp(pkt);
  TOV_CONSOLE_TRACE(5, ">> SMB2_HEADER_RESPONSE\n");
  TOV_CONSOLE_TRACE(5, "SMB2 CMD:0x%02X\n", command);
  LogStamp(pkt);
  TOV_TRACE(4, ">> SMB2_HEADER_RESPONSE\n");
  TOV_TRACE(4, "SMB2 CMD : 0x%02X\n", command);

  const char16_t* name = Smb2CommandName(pkt.Header.Command);
  if (name == nullptr || !TraceOn(4)) return;
  char name_u8[kCommandNameSlot];
  Utf16ToUtf8(name, name_u8, sizeof name_u8);
  TOV_CONSOLE_TRACE(5, "SMB CMD:%s\n\n", name_u8);
  TOV_TRACE(4, "SMB CMD:%s\n", name_u8);
}

void Smb2HeaderTraceRequest(const TOV_PacketInfo_ST& pkt) {
  const unsigned command = pkt.Header.Command;
  ConsoleStamp(pkt);
  TOV_CONSOLE_TRACE(5, "<< SMB2_HEADER_REQUEST\n");
  TOV_CONSOLE_TRACE(5, "SMB2 CMD:0x%02X\n", command);
  LogStamp(pkt);
  TOV_TRACE(4, "<< SMB2_HEADER_REQUEST\n");
  TOV_TRACE(4, "SMB2 CMD:0x%02X\n", command);
}

}  // namespace tov
