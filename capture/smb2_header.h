// The SMB2 header as the program reads it: its layout, the command codes and
// their names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "capture/packet_info.h"
#include "common/byte_reader.h"

namespace tov {

constexpr std::size_t kSmb2HeaderSize = 64;
static_assert(kSmb2HeaderSize == 64, "[MS-SMB2] 2.2.1: the header is 64 bytes in both forms");

// [MS-SMB2] 2.2.1.2 field offsets and flags.
constexpr std::size_t kSmb2StructureSizeAt = 4;
constexpr std::size_t kSmb2StatusAt = 8;
constexpr std::size_t kSmb2CommandAt = 12;
constexpr std::size_t kSmb2FlagsAt = 16;
constexpr std::size_t kSmb2NextCommandAt = 20;
constexpr std::size_t kSmb2ProcessIdAt = 32;
constexpr std::size_t kSmb2TreeIdAt = 36;
constexpr std::size_t kSmb2SessionIdAt = 40;
constexpr std::uint32_t SMB2_FLAGS_SERVER_TO_REDIR = 0x00000001;
constexpr std::uint32_t SMB2_FLAGS_ASYNC_COMMAND = 0x00000002;
constexpr std::uint32_t SMB2_FLAGS_RELATED_OPERATIONS = 0x00000004;
// [MS-SMB2] 3.2.4.1.4: a related member's "same as before" identifiers.
constexpr std::uint64_t kSmb2SameSessionId = 0xFFFFFFFFFFFFFFFFull;
constexpr std::uint32_t kSmb2SameTreeId = 0xFFFFFFFFu;

// [MS-SMB2] 2.2.41: the transform header and the session it names.
constexpr std::size_t kTransformHeaderSize = 52;
constexpr std::size_t kTransformSessionIdAt = 44;
constexpr std::size_t kCommandNameSlot = 64;
constexpr std::size_t kCommandCount = 19;

// [MS-SMB2] 2.2.1: command codes 0x0000 to 0x0012 and the names the traces use.
inline constexpr std::array<std::uint16_t, kCommandCount> smb_cmd_code = {
    0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008, 0x0009,
    0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F, 0x0010, 0x0011, 0x0012};
inline constexpr char16_t smb_cmd_code_name[][kCommandNameSlot] = {
    u"SMB2_NEGOTIATE",   u"SMB2_SESSION_SETUP", u"SMB2_LOGOFF",      u"SMB2_TREE_CONNECT",
    u"SMB2_TREE_DISCONNECT", u"SMB2_CREATE",    u"SMB2_CLOSE",       u"SMB2_FLUSH",
    u"SMB2_READ",        u"SMB2_WRITE",         u"SMB2_LOCK",        u"SMB2_IOCTL",
    u"SMB2_CANCEL",      u"SMB2_ECHO",          u"SMB2_QUERY_DIRECTORY", u"SMB2_CHANGE_NOTIFY",
    u"SMB2_QUERY_INFO",  u"SMB2_SET_INFO",      u"SMB2_OPLOCK_BREAK"};
static_assert(std::size(smb_cmd_code_name) == kCommandCount, "one name for every command code");
static_assert(
    [] {
      for (std::size_t i = 0; i < kCommandCount; ++i) {
        if (smb_cmd_code[i] != i) return false;
      }
      return true;
    }(),
    "the codes run from 0x0000 without a gap, so that a name sits at its code's index");

enum Smb2Command : std::uint16_t {
  SMB2_SESSION_SETUP = 0x0001,
  SMB2_LOGOFF = 0x0002,
  SMB2_TREE_CONNECT = 0x0003,
  SMB2_TREE_DISCONNECT = 0x0004,
  SMB2_CREATE = 0x0005,
  SMB2_SET_INFO = 0x0011,
};

enum class Smb2Protocol : std::uint8_t { Smb2, Smb1, Transform, Other };

// What the four ProtocolId bytes at the start of `header` say; Other when
// they are not all captured.
Smb2Protocol Smb2ProtocolOf(const ByteReader& header);

// The header fields the program uses ([MS-SMB2] 2.2.1.2, read as the
// synchronous form whatever its Flags say); nothing when the 64 bytes are not
// all captured.
std::optional<SMB2_HEADER_ST> Smb2HeaderRead(const ByteReader& header);

// The command's name, or nullptr for a code outside the table.
const char16_t* Smb2CommandName(std::uint16_t command);

}  // namespace tov
