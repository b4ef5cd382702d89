// One decoder per message the agent reads, each over the message's body
// view at the offsets of its layout, and the table that names them.
#include <algorithm>
#include <array>

#include "smb2/message.h"
#include "smb2/ntlmssp.h"
#include "smb2/status.h"

namespace tov::smb2 {
namespace {

constexpr auto kRequest = Direction::ClientToServer;
constexpr auto kResponse = Direction::ServerToClient;

// [MS-SMB2] 2.2.9 TREE_CONNECT Request: PathLength at offset 6; the path is
// read from offset 8, directly behind the fixed part, whatever PathOffset
// says.
constexpr std::size_t kTreePathLengthAt = 6;
constexpr std::size_t kTreePathAt = 8;
// [MS-SMB2] 2.2.10 TREE_CONNECT Response: ShareType at offset 2 of a 16-byte
// fixed part, of which the first 12 are read.
constexpr std::size_t kShareTypeAt = 2;
constexpr std::size_t kTreeResponseRead = 12;
// [MS-SMB2] 2.2.13 CREATE Request: NameLength at offset 46; the name is read
// from offset 56, directly behind the fixed part, whatever NameOffset says.
constexpr std::size_t kCreateNameLengthAt = 46;
constexpr std::size_t kCreateNameAt = 56;
// [MS-SMB2] 2.2.14 CREATE Response: CreateAction at offset 4; the fixed part
// is read up to the end of its FileId (offset 80).
constexpr std::size_t kCreateActionAt = 4;
constexpr std::size_t kCreateResponseRead = 80;
// [MS-SMB2] 2.2.39 SET_INFO Request: InfoType at offset 2, FileInfoClass at
// 3; the information follows the 32-byte fixed part. [MS-FSCC] 2.4.42.2
// FILE_RENAME_INFORMATION: its FileNameLength at body offset 48 (the low two
// bytes only) and FileName at 52; more than 50 body bytes are needed.
// [MS-FSCC] 2.4.11: FILE_DISPOSITION_INFORMATION's DeletePending at 32;
// 2.4.12: the extended form's Flags there, FILE_DISPOSITION_DELETE its
// lowest bit.
constexpr std::size_t kInfoTypeAt = 2;
constexpr std::size_t kFileInfoClassAt = 3;
constexpr std::uint8_t kInfoTypeFile = 1;
constexpr std::uint8_t kFileRenameInformation = 10;
constexpr std::uint8_t kFileDispositionInformation = 13;
constexpr std::uint8_t kFileDispositionInformationEx = 64;
constexpr std::uint8_t kFileDispositionDelete = 0x01;
constexpr std::size_t kRenameLengthAt = 48;
constexpr std::size_t kRenameNameAt = 52;
constexpr std::size_t kRenameMinBody = 51;
constexpr std::size_t kSetInfoBufferAt = 32;
// [MS-SMB2] 2.2.5 SESSION_SETUP Request: the security buffer's offset (from
// the header's start) and length at body offsets 12 and 14.
constexpr std::size_t kSecurityBufferOffsetAt = 12;
constexpr std::size_t kSecurityBufferLengthAt = 14;
constexpr std::size_t kSessionFlagsAt = 2;
// [MS-SMB2] 2.2.41 transform header: the session it is encrypted for.
constexpr std::size_t kTransformSessionIdAt = 44;

Body TruncatedBody() { return Malformed{DecodeError::Truncated, true}; }

Body TreeConnectRequestOf(const ByteReader& body, const ByteReader&) {
  const auto length = body.le16(kTreePathLengthAt);
  if (!length) return TruncatedBody();
  const auto path = body.bytes(kTreePathAt, *length);
  if (!path) return TruncatedBody();
  return TreeConnectRequest{*path};
}

Body TreeConnectResponseOf(const ByteReader& body, const ByteReader&) {
  if (!body.has(0, kTreeResponseRead)) return TruncatedBody();
  return TreeConnectResponse{*body.u8(kShareTypeAt)};
}

Body CreateRequestOf(const ByteReader& body, const ByteReader&) {
  const auto length = body.le16(kCreateNameLengthAt);
  if (!length) return TruncatedBody();
  const auto name = body.bytes(kCreateNameAt, *length);
  if (!name) return TruncatedBody();
  return CreateRequest{*name};
}

Body CreateResponseOf(const ByteReader& body, const ByteReader&) {
  if (!body.has(0, kCreateResponseRead)) return TruncatedBody();
  return CreateResponse{*body.le32(kCreateActionAt)};
}

Body RenameOf(const ByteReader& body) {
  if (!body.has(0, kRenameMinBody)) return TruncatedBody();
  const std::size_t length = *body.u8(kRenameLengthAt) + 256u * *body.u8(kRenameLengthAt + 1);
  const auto name = body.bytes(kRenameNameAt, length);
  if (!name) return TruncatedBody();
  return RenameRequest{*name};
}

Body SetInfoRequestOf(const ByteReader& body, const ByteReader&) {
  const auto type = body.u8(kInfoTypeAt);
  const auto info_class = body.u8(kFileInfoClassAt);
  if (!type || !info_class) return TruncatedBody();
  if (*type != kInfoTypeFile) return SetInfoRequest{*type, *info_class};
  switch (*info_class) {
    case kFileRenameInformation:
      return RenameOf(body);
    case kFileDispositionInformation:
    case kFileDispositionInformationEx: {
      const auto flag = body.u8(kSetInfoBufferAt);
      if (!flag) return TruncatedBody();
      // DeletePending is a BOOLEAN, and the server deletes for any value
      // but 0; the extended form's other flags say nothing of a delete.
      if (*info_class == kFileDispositionInformation) return DispositionRequest{*flag != 0};
      return DispositionRequest{(*flag & kFileDispositionDelete) != 0};
    }
    default:
      return SetInfoRequest{*type, *info_class};
  }
}

std::optional<std::span<const std::uint8_t>> SecurityBufferOf(const ByteReader& body, const ByteReader& message) {
  const auto offset = body.le16(kSecurityBufferOffsetAt);
  const auto length = body.le16(kSecurityBufferLengthAt);
  if (!offset || !length) return std::nullopt;
  return message.bytes(*offset, *length);
}

Body SessionSetupRequestOf(const ByteReader& body, const ByteReader& message) {
  SessionSetupRequest request;
  if (const auto buffer = SecurityBufferOf(body, message)) request.user = NtlmAuthenticateUser(*buffer);
  return request;
}

Body SessionSetupResponseOf(const ByteReader& body, const ByteReader&) {
  return SessionSetupResponse{body.le16(kSessionFlagsAt).value_or(0)};
}
Body NegotiateOf(const ByteReader&, const ByteReader&) { return Other{}; }
Body LogoffRequestOf(const ByteReader&, const ByteReader&) { return LogoffRequest{}; }
Body TreeDisconnectRequestOf(const ByteReader&, const ByteReader&) { return TreeDisconnectRequest{}; }

// The messages the agent reads: how much of each the framer keeps and the
// decoder of its body (the body view, and the whole message for the fields
// whose offsets count from the header). Every other message is Other.
struct ReadMessage {
  std::uint16_t command;
  Direction direction;
  std::size_t keep;
  Body (*decode)(const ByteReader& body, const ByteReader& message);
};

// NEGOTIATE and every SESSION_SETUP are kept whole: the preauth integrity
// hash of a session's keys is taken over their bytes.
constexpr std::array<ReadMessage, 11> kReadMessages = {{
    {kSmb2Negotiate, kRequest, kNamedRequestKeep, NegotiateOf},
    {kSmb2Negotiate, kResponse, kNamedRequestKeep, NegotiateOf},
    {kSmb2SessionSetup, kRequest, kNamedRequestKeep, SessionSetupRequestOf},
    {kSmb2SessionSetup, kResponse, kNamedRequestKeep, SessionSetupResponseOf},
    {kSmb2Logoff, kRequest, kOtherMessageKeep, LogoffRequestOf},
    {kSmb2TreeConnect, kRequest, kNamedRequestKeep, TreeConnectRequestOf},
    {kSmb2TreeConnect, kResponse, kOtherMessageKeep, TreeConnectResponseOf},
    {kSmb2TreeDisconnect, kRequest, kOtherMessageKeep, TreeDisconnectRequestOf},
    {kSmb2Create, kRequest, kNamedRequestKeep, CreateRequestOf},
    {kSmb2Create, kResponse, kOtherMessageKeep, CreateResponseOf},
    {kSmb2SetInfo, kRequest, kNamedRequestKeep, SetInfoRequestOf},
}};

const ReadMessage* Find(std::uint16_t command, Direction direction) {
  const auto it = std::find_if(kReadMessages.begin(), kReadMessages.end(), [&](const ReadMessage& m) {
    return m.command == command && m.direction == direction;
  });
  return it == kReadMessages.end() ? nullptr : &*it;
}

// A response that only reports a failure carries the error body
// ([MS-SMB2] 2.2.2), not the command's: nothing of it is read. SESSION_SETUP
// answers every round of a sign-in with its own body, whatever the status.
bool ErrorResponse(const Smb2Header& h, Direction direction) {
  return direction == kResponse && h.Status != kStatusSuccess && h.Command != kSmb2SessionSetup;
}

Message DecodeSmb2(const FramedMessage& framed) {
  Message m{framed.meta};
  const ByteReader message(framed.bytes);
  const auto header = Smb2HeaderRead(message);
  if (!header) {
    m.body = Malformed{DecodeError::Truncated, false};
    return m;
  }
  // [MS-SMB2] 2.2.1: StructureSize is always 64; a header that says
  // otherwise is not one, and none of its fields is believed.
  if (ByteReader(framed.bytes).le16(kSmb2StructureSizeAt) != kSmb2HeaderSize) {
    m.body = Malformed{DecodeError::Invalid, false};
    return m;
  }
  m.header = *header;
  const ReadMessage* read = Find(header->Command, framed.meta.direction);
  if (read == nullptr || ErrorResponse(*header, framed.meta.direction)) {
    m.body = Other{};
    return m;
  }
  m.body = read->decode(message.from(kSmb2HeaderSize), message);
  return m;
}

}  // namespace

std::size_t BytesKept(std::uint16_t command, Direction direction) {
  const ReadMessage* read = Find(command, direction);
  return read == nullptr ? kOtherMessageKeep : read->keep;
}

Message Decode(const FramedMessage& framed) {
  switch (framed.meta.protocol) {
    case MessageProtocol::Smb1:
      return Message{framed.meta, {}, Smb1{}};
    case MessageProtocol::Transform:
      return Message{framed.meta, {}, Encrypted{ByteReader(framed.bytes).le64(kTransformSessionIdAt)}};
    case MessageProtocol::Smb2:
      break;
  }
  return DecodeSmb2(framed);
}

namespace {

std::span<const std::uint8_t> Moved(std::span<const std::uint8_t> text, std::span<const std::uint8_t> from,
                                    std::span<const std::uint8_t> to) {
  if (text.empty()) return {};
  const auto offset = static_cast<std::size_t>(text.data() - from.data());
  return to.subspan(offset, text.size());
}

// Calls `f` on every text of the body (a view into the message's bytes).
template <class B, class F>
void ForEachText(B& body, F&& f) {
  std::visit(
      [&](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, TreeConnectRequest>) f(value.path);
        if constexpr (std::is_same_v<T, CreateRequest> || std::is_same_v<T, RenameRequest>) f(value.name);
        if constexpr (std::is_same_v<T, SessionSetupRequest>) {
          if (value.user) {
            f(value.user->domain);
            f(value.user->user);
          }
          f(value.kerberos_client);
        }
      },
      body);
}

}  // namespace

Message Rebased(const Message& message, std::span<const std::uint8_t> from, std::span<const std::uint8_t> to) {
  Message out = message;
  ForEachText(out.body, [&](Utf16le& text) { text = Moved(text, from, to); });
  return out;
}

std::size_t TextBytesEnd(const Message& message, std::span<const std::uint8_t> bytes) {
  std::size_t end = 0;
  ForEachText(message.body, [&](const Utf16le& text) {
    if (!text.empty()) end = std::max(end, static_cast<std::size_t>(text.data() - bytes.data()) + text.size());
  });
  return end;
}

}  // namespace tov::smb2
