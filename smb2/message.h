// Every SMB message the capture finds, decoded once (on the capture thread)
// into a typed value: its header and one of the bodies the agent reads, or
// the named reason it could not be read. Everything downstream switches on
// the type and never reads the message's bytes again.
//
// Texts (names as the client sent them, UTF-16LE) are views into the
// message's own bytes: a decoded message is valid as long as they are, and
// moves with them through Rebased().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "capture/message.h"
#include "smb2/header.h"

namespace tov::smb2 {

using Utf16le = std::span<const std::uint8_t>;

// [MS-SMB2] 2.2.9: the share path the client asks for.
struct TreeConnectRequest {
  Utf16le path;
};
// [MS-SMB2] 2.2.10.
constexpr std::uint8_t kSmb2ShareTypePipe = 0x02;
struct TreeConnectResponse {
  std::uint8_t share_type = 0;
};
// [MS-SMB2] 2.2.13: the file name, relative to the share.
struct CreateRequest {
  Utf16le name;
};
// [MS-SMB2] 2.2.14: what the server did (its status is the header's).
enum class CreateAction : std::uint32_t { Superseded = 0, Opened = 1, Created = 2, Overwritten = 3 };
struct CreateResponse {
  std::uint32_t create_action = 0;
};
// [MS-SMB2] 2.2.39 SET_INFO with [MS-FSCC] 2.4.42.2 FILE_RENAME_INFORMATION:
// the new name.
struct RenameRequest {
  Utf16le name;
};
// SET_INFO with [MS-FSCC] 2.4.11 FILE_DISPOSITION_INFORMATION (or its
// extended form, 2.4.12): the file is to be deleted when closed.
struct DispositionRequest {
  bool delete_pending = false;
};
// SET_INFO of any other information class.
struct SetInfoRequest {
  std::uint8_t info_type = 0;
  std::uint8_t info_class = 0;
};
// [MS-NLMP] 2.2.1.3: the names an NTLM AUTHENTICATE message signs in with;
// UTF-16LE when `unicode`, else OEM text. An anonymous sign-in names no
// user and answers the challenge with nothing.
struct NtlmUser {
  std::span<const std::uint8_t> domain;
  std::span<const std::uint8_t> user;
  bool unicode = true;
  bool anonymous = false;
};
// [MS-SMB2] 2.2.5: the user when the sign-in is NTLM; for Kerberos, the
// ticket's client, "DOMAIN\\user" in UTF-8, when the server's keytab opened
// it on the capture thread (empty otherwise). The ticket's client is not
// among the message's bytes: the capture thread queues it behind them.
struct SessionSetupRequest {
  std::optional<NtlmUser> user;
  std::span<const std::uint8_t> kerberos_client;
};
// [MS-SMB2] 2.2.6 (its status says whether the sign-in succeeded): whether
// the server took the session as its guest or as anonymous.
struct SessionSetupResponse {
  std::uint16_t session_flags = 0;
};
constexpr std::uint16_t kSessionFlagIsGuest = 0x0001;
constexpr std::uint16_t kSessionFlagIsNull = 0x0002;
struct LogoffRequest {};
struct TreeDisconnectRequest {};
// Why an encrypted message could not be read.
enum class NoKeyReason : std::uint8_t {
  NoHashes,       // the agent was given no NT hashes (nor a keytab, when it reads no sign-in)
  SignInNotSeen,  // the session's sign-in was not captured (or its connection's NEGOTIATE)
  NotNtlmV2,      // the sign-in was neither NTLMv2 nor Kerberos (NTLMv1): no key of the server's opens it
  UserNotListed,  // the user is not in the NT hashes
  DomainAccount,  // an NTLM sign-in of a domain account: its key stays with the domain controller
  NoKeytab,       // a Kerberos sign-in, and the agent was given no keytab
  TicketKeyNotInKeytab,  // the ticket's server principal or key version is not in the keytab
  TicketNotOpened,       // the keytab's key did not open the ticket
  ApRepNotSeen,          // the server's AP-REP, which gives the key, was not captured or not read
  KerberosKeyFailed,     // the key of its Kerberos sign-in did not decrypt it (a damaged or forged message)
  NotDecrypted,   // the key did not decrypt it (its tag did not hold)
  TooLarge,       // larger than the agent keeps of a transform
  Compressed,     // it carried a compressed message
};
// [MS-SMB2] 2.2.41: an encrypted message the agent could not decrypt; only
// the session it names is readable.
struct Encrypted {
  std::optional<std::uint64_t> session_id;
  NoKeyReason why = NoKeyReason::NoHashes;
};
// An SMB1 message: nothing of it is read.
struct Smb1 {};
// Any other SMB2 message: its command and status are in the header.
struct Other {};

// Why a message could not be read.
enum class DecodeError : std::uint8_t {
  Truncated,  // its header or a part the agent reads was not captured (or not sent)
  Invalid,    // its fields contradict each other or the message's length
};
struct Malformed {
  DecodeError error = DecodeError::Truncated;
  bool header_read = false;  // the header's fields are valid
};

using Body = std::variant<Other, TreeConnectRequest, TreeConnectResponse, CreateRequest, CreateResponse,
                          RenameRequest, DispositionRequest, SetInfoRequest, SessionSetupRequest,
                          SessionSetupResponse, LogoffRequest, TreeDisconnectRequest, Encrypted, Smb1, Malformed>;

// One message: where and when it was seen, its header (zero when it has no
// readable SMB2 header) and its body.
struct Message {
  MessageMeta meta;
  Smb2Header header{};
  Body body;

  bool FromServer() const { return meta.direction == Direction::ServerToClient; }
  // An SMB2 message whose header fields are valid, whatever its body.
  bool HeaderRead() const {
    if (std::holds_alternative<Smb1>(body) || std::holds_alternative<Encrypted>(body)) return false;
    const auto* bad = std::get_if<Malformed>(&body);
    return bad == nullptr || bad->header_read;
  }
};

// Requests that carry names keep their whole message up to this size: a
// path may be 32,767 UTF-16 units long, plus the fixed part of the request.
constexpr std::size_t kNamedRequestKeep = 64 * 1024 + 256;
// Every other message keeps its header and this much of its body.
constexpr std::size_t kOtherMessageKeep = 64 + 4 * 1024;

// When the agent decrypts, a transform message is kept whole up to this
// size: any request it reads fits. A larger one (READ and WRITE data in
// practice) keeps its header only and is counted as too large to decrypt.
constexpr std::size_t kTransformKeep = kTransformHeaderSize + kNamedRequestKeep;

// How much of a message of `command` in `direction` the framer keeps: what
// its decoder reads.
std::size_t BytesKept(std::uint16_t command, Direction direction);

// Decodes one framed message (a compound member on its own, as the framer
// hands it on).
Message Decode(const FramedMessage& framed);

// The same message with its texts moved from `from` to `to`, a copy of the
// same bytes elsewhere.
Message Rebased(const Message& message, std::span<const std::uint8_t> from, std::span<const std::uint8_t> to);

// How many of the message's first `bytes` hold all its texts: the rest is
// not needed once it is decoded.
std::size_t TextBytesEnd(const Message& message, std::span<const std::uint8_t> bytes);

}  // namespace tov::smb2
