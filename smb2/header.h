// The SMB2 header as the program reads it: its layout, the command codes and
// their names. The only place that knows where the header's fields lie.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_reader.h"

namespace tov {

// [MS-SMB2] 2.2.1.2: the SMB2 packet header, synchronous form, little-endian.
// Requests and responses share the layout; the program tells them apart by
// the frame's direction.
struct Smb2Header {
  std::uint8_t ProtocolId[4];
  std::uint32_t Status;
  std::uint16_t Command;
  std::uint32_t Flags;
  std::uint64_t MessageId;
  std::uint32_t ProcessId;
  std::uint32_t TreeId;
  std::uint64_t SessionId;
};

constexpr std::size_t kSmb2HeaderSize = 64;
static_assert(kSmb2HeaderSize == 64, "[MS-SMB2] 2.2.1: the header is 64 bytes in both forms");

// [MS-SMB2] 2.2.1.2 field offsets and flags.
constexpr std::size_t kSmb2StructureSizeAt = 4;
constexpr std::size_t kSmb2StatusAt = 8;
constexpr std::size_t kSmb2CommandAt = 12;
constexpr std::size_t kSmb2FlagsAt = 16;
constexpr std::size_t kSmb2NextCommandAt = 20;
constexpr std::size_t kSmb2MessageIdAt = 24;
constexpr std::size_t kSmb2ProcessIdAt = 32;
constexpr std::size_t kSmb2TreeIdAt = 36;
constexpr std::size_t kSmb2SessionIdAt = 40;
constexpr std::uint32_t kSmb2FlagsServerToRedir = 0x00000001;
constexpr std::uint32_t kSmb2FlagsAsyncCommand = 0x00000002;
constexpr std::uint32_t kSmb2FlagsRelatedOperations = 0x00000004;
// [MS-SMB2] 3.2.4.1.4: a related member's "same as before" identifiers.
constexpr std::uint64_t kSmb2SameSessionId = 0xFFFFFFFFFFFFFFFFull;
constexpr std::uint32_t kSmb2SameTreeId = 0xFFFFFFFFu;

// [MS-SMB2] 2.2.41: the transform header: its tag, the nonce (where the
// authenticated part begins), the size of the message it seals and the
// session it names.
constexpr std::size_t kTransformHeaderSize = 52;
constexpr std::size_t kTransformTagAt = 4;
constexpr std::size_t kTransformTagSize = 16;
constexpr std::size_t kTransformNonceAt = 20;
constexpr std::size_t kTransformOriginalSizeAt = 36;
constexpr std::size_t kTransformSessionIdAt = 44;
constexpr std::size_t kCommandNameSlot = 64;
constexpr std::size_t kCommandCount = 19;

// [MS-SMB2] 2.2.1: command codes 0x0000 to 0x0012 and the names the traces use.
inline constexpr std::array<std::uint16_t, kCommandCount> kSmb2CommandCodes = {
    0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008, 0x0009,
    0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F, 0x0010, 0x0011, 0x0012};
inline constexpr char16_t kSmb2CommandNames[][kCommandNameSlot] = {
    u"SMB2_NEGOTIATE",   u"SMB2_SESSION_SETUP", u"SMB2_LOGOFF",      u"SMB2_TREE_CONNECT",
    u"SMB2_TREE_DISCONNECT", u"SMB2_CREATE",    u"SMB2_CLOSE",       u"SMB2_FLUSH",
    u"SMB2_READ",        u"SMB2_WRITE",         u"SMB2_LOCK",        u"SMB2_IOCTL",
    u"SMB2_CANCEL",      u"SMB2_ECHO",          u"SMB2_QUERY_DIRECTORY", u"SMB2_CHANGE_NOTIFY",
    u"SMB2_QUERY_INFO",  u"SMB2_SET_INFO",      u"SMB2_OPLOCK_BREAK"};
static_assert(std::size(kSmb2CommandNames) == kCommandCount, "one name for every command code");
static_assert(
    [] {
      for (std::size_t i = 0; i < kCommandCount; ++i) {
        if (kSmb2CommandCodes[i] != i) return false;
      }
      return true;
    }(),
    "the codes run from 0x0000 without a gap, so that a name sits at its code's index");

enum Smb2Command : std::uint16_t {
  kSmb2Negotiate = 0x0000,
  kSmb2SessionSetup = 0x0001,
  kSmb2Logoff = 0x0002,
  kSmb2TreeConnect = 0x0003,
  kSmb2TreeDisconnect = 0x0004,
  kSmb2Create = 0x0005,
  kSmb2SetInfo = 0x0011,
  kSmb2LastCommand = 0x0012,
};

enum class Smb2Protocol : std::uint8_t { Smb2, Smb1, Transform, Other };

// What the four ProtocolId bytes at the start of `header` say; Other when
// they are not all captured.
Smb2Protocol Smb2ProtocolOf(const ByteReader& header);

// The header fields the program uses ([MS-SMB2] 2.2.1.2, read as the
// synchronous form whatever its Flags say); nothing when the 64 bytes are not
// all captured.
std::optional<Smb2Header> Smb2HeaderRead(const ByteReader& header);

// [MS-SMB2] 3.2.4.1.4: in a compound chain, a related member's "same as
// before" identifiers stand for the member's before it. Rewrites them in the
// member's own header (64 bytes at least), so that every later reader sees
// the real ones, and notes this member's for the next.
struct RelatedIds {
  std::uint64_t session = 0;
  std::uint32_t tree = 0;
};
void ResolveRelatedIds(std::span<std::uint8_t> member, bool first_member, RelatedIds& previous);

// A member's length in a chain: its NextCommand when that points at another
// member within the `message_left` bytes of the session message, else 0 (the
// member is the last).
std::uint32_t ChainedLength(const ByteReader& header, std::uint32_t message_left);

// Whether 64 bytes found while searching a stream could be a real header:
// every fixed field agrees, and the response flag matches `from_server`.
bool PlausibleSmb2Header(const ByteReader& header, std::uint32_t message_left, bool from_server);

// The command's name, or nullptr for a code outside the table.
const char16_t* Smb2CommandName(std::uint16_t command);

}  // namespace tov
