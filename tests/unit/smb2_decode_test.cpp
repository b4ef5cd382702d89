// Bytes in, typed value or named error out: every message the decoder reads,
// at its normal size, one byte short of each part it reads and with bytes
// past them; the direction that makes a message a request or a response;
// what the framer keeps of each; and texts that move with their bytes.
// NTLM sign-in names are tested in smb2_ntlmssp_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "smb2/answer.h"
#include "smb2/message.h"
#include "smb2/ntlmssp.h"
#include "smb2/status.h"
#include "support/frame_builder.h"

namespace tov {

namespace {

using tov::MessageProtocol;
using tov::test::Bytes;
using tov::test::PutLe16;
using tov::test::PutLe32;
using namespace tov::smb2;

constexpr auto kFromClient = Direction::ClientToServer;
constexpr auto kFromServer = Direction::ServerToClient;

// [MS-SMB2] 2.2.1 command codes, written out rather than taken from the
// code under test.
constexpr std::uint16_t kNegotiate = 0x0000;
constexpr std::uint16_t kSessionSetup = 0x0001;
constexpr std::uint16_t kLogoff = 0x0002;
constexpr std::uint16_t kTreeConnect = 0x0003;
constexpr std::uint16_t kTreeDisconnect = 0x0004;
constexpr std::uint16_t kCreate = 0x0005;
constexpr std::uint16_t kClose = 0x0006;
constexpr std::uint16_t kRead = 0x0008;
constexpr std::uint16_t kWrite = 0x0009;
constexpr std::uint16_t kSetInfo = 0x0011;
constexpr std::uint16_t kOplockBreak = 0x0012;

// Header values with a different byte in every position, so that a field
// read at a wrong offset or width shows.
constexpr std::uint64_t kMessageId = 0x1122334455667788ull;
constexpr std::uint32_t kProcessId = 0xA1B2C3D4u;
constexpr std::uint32_t kTreeId = 0x0C0D0E0Fu;
constexpr std::uint64_t kSessionId = 0x9A9B9C9D9E9FE0E1ull;
// SIGNED, DFS_OPERATIONS and REPLAY_OPERATION ([MS-SMB2] 2.2.1.2): flags
// the decoder only passes on.
constexpr std::uint32_t kMoreFlags = 0x30000008u;
constexpr std::uint32_t kServerToRedir = 0x00000001u;

// One SMB2 message as sent: its bytes and what its header says.
struct Sent {
  Bytes bytes;
  Direction direction = kFromClient;
  std::uint16_t command = 0;
  std::uint32_t status = 0;
  std::uint32_t flags = 0;
};

// A message of `command` in `direction` (the response flag set to match)
// with `status` in its header ([MS-SMB2] 2.2.1.2: Status at 8, MessageId at
// 24; in a request the Status field holds the ChannelSequence).
Sent Msg(Direction direction, std::uint16_t command, Bytes body, std::uint32_t status = kStatusSuccess) {
  const bool response = direction == kFromServer;
  Bytes bytes = tov::test::Smb2Bytes({.command = command,
                                    .process_id = kProcessId,
                                    .tree_id = kTreeId,
                                    .session_id = kSessionId,
                                    .response = response,
                                    .body = std::move(body),
                                    .smb2_flags = kMoreFlags});
  PutLe32(bytes, 8, status);
  PutLe32(bytes, 24, static_cast<std::uint32_t>(kMessageId));
  PutLe32(bytes, 28, static_cast<std::uint32_t>(kMessageId >> 32));
  return {std::move(bytes), direction, command, status, kMoreFlags | (response ? kServerToRedir : 0)};
}

// The message with its header's response flag set or cleared, whatever
// its direction.
Sent WithResponseFlag(Sent sent, bool on) {
  sent.flags = on ? sent.flags | kServerToRedir : sent.flags & ~kServerToRedir;
  PutLe32(sent.bytes, 16, sent.flags);
  return sent;
}

Bytes Cut(const Bytes& bytes, std::size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes Padded(Bytes bytes, std::size_t n, std::uint8_t fill = 0xCD) {
  bytes.insert(bytes.end(), n, fill);
  return bytes;
}

Bytes Sized(Bytes bytes, std::size_t n) {
  bytes.resize(n, 0);
  return bytes;
}

tov::smb2::Message DecodeAs(const Bytes& bytes, Direction direction,
                            MessageProtocol protocol = MessageProtocol::Smb2) {
  tov::FramedMessage framed{};
  framed.meta.direction = direction;
  framed.meta.protocol = protocol;
  framed.meta.message_len = static_cast<std::uint32_t>(bytes.size());
  framed.bytes = bytes;
  return Decode(framed);
}

// Text exactly as sent: printable ASCII units as themselves, every other
// unit as \uXXXX, an odd last byte as \xXX, so that two texts print alike
// only when their bytes are equal.
std::string Show(Utf16le text) {
  std::string out = "\"";
  char hex[8];
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const unsigned unit = text[i] | text[i + 1] << 8;
    if (unit >= 0x20 && unit < 0x7F) {
      out += static_cast<char>(unit);
    } else {
      std::snprintf(hex, sizeof hex, "\\u%04x", unit);
      out += hex;
    }
  }
  if (text.size() % 2 != 0) {
    std::snprintf(hex, sizeof hex, "\\x%02x", text.back());
    out += hex;
  }
  return out + "\"";
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A decoded body as one line: its type and every value it holds.
std::string Show(const Body& body) {
  using std::to_string;
  return std::visit(
      Overloaded{
          [](const Other&) -> std::string { return "Other"; },
          [](const TreeConnectRequest& b) { return "TreeConnectRequest path=" + Show(b.path); },
          [](const TreeConnectResponse& b) { return "TreeConnectResponse share_type=" + to_string(b.share_type); },
          [](const CreateRequest& b) { return "CreateRequest name=" + Show(b.name); },
          [](const CreateResponse& b) { return "CreateResponse create_action=" + to_string(b.create_action); },
          [](const RenameRequest& b) { return "RenameRequest name=" + Show(b.name); },
          [](const DispositionRequest& b) {
            return "DispositionRequest delete_pending=" + to_string(b.delete_pending);
          },
          [](const SetInfoRequest& b) {
            return "SetInfoRequest info_type=" + to_string(b.info_type) + " info_class=" + to_string(b.info_class);
          },
          [](const SessionSetupRequest& b) {
            return "SessionSetupRequest user=" + (b.user ? NtlmUserName(*b.user) : std::string("none"));
          },
          [](const SessionSetupResponse&) -> std::string { return "SessionSetupResponse"; },
          [](const LogoffRequest&) -> std::string { return "LogoffRequest"; },
          [](const TreeDisconnectRequest&) -> std::string { return "TreeDisconnectRequest"; },
          [](const Encrypted& b) {
            char id[24] = "none";
            if (b.session_id) std::snprintf(id, sizeof id, "0x%016llx", static_cast<unsigned long long>(*b.session_id));
            return std::string("Encrypted session_id=") + id;
          },
          [](const Smb1&) -> std::string { return "Smb1"; },
          [](const Malformed& b) {
            return std::string("Malformed ") + (b.error == DecodeError::Truncated ? "Truncated" : "Invalid") +
                   " header_read=" + to_string(b.header_read);
          },
      },
      body);
}

const std::string kTruncated = "Malformed Truncated header_read=1";
const std::string kNoHeader = "Malformed Truncated header_read=0";

// The texts a body holds, in the order the type declares them.
std::vector<Utf16le> TextsOf(const Body& body) {
  if (const auto* b = std::get_if<TreeConnectRequest>(&body)) return {b->path};
  if (const auto* b = std::get_if<CreateRequest>(&body)) return {b->name};
  if (const auto* b = std::get_if<RenameRequest>(&body)) return {b->name};
  if (const auto* b = std::get_if<SessionSetupRequest>(&body); b != nullptr && b->user) {
    return {b->user->domain, b->user->user};
  }
  return {};
}

bool HeaderIsZero(const Smb2Header& h) {
  return std::all_of(std::begin(h.ProtocolId), std::end(h.ProtocolId), [](std::uint8_t b) { return b == 0; }) &&
         h.Status == 0 && h.Command == 0 && h.Flags == 0 && h.MessageId == 0 && h.ProcessId == 0 && h.TreeId == 0 &&
         h.SessionId == 0;
}

// ---- bodies (offsets from the body's start) ----

Bytes ShareTypeBody(std::uint8_t share_type) {
  Bytes b = tov::test::TreeConnectResponseBody();
  b[2] = share_type;
  return b;
}

// [MS-SMB2] 2.2.14: CreateAction at 4 of an 88-byte fixed part (80 up to
// the end of FileId), then the create contexts.
Bytes CreateResponseBody(std::uint32_t action, std::size_t size = 88) {
  Bytes b(size, 0);
  PutLe16(b, 0, 89);
  PutLe32(b, 4, action);
  for (std::size_t i = 64; i < 80 && i < size; ++i) b[i] = static_cast<std::uint8_t>(0xF0 + i);  // FileId
  return b;
}

// [MS-SMB2] 2.2.2: what a response carries in place of its own body when
// it fails.
Bytes ErrorBody() {
  Bytes b(9, 0);
  PutLe16(b, 0, 9);
  return b;
}

// [MS-SMB2] 2.2.39 with its buffer at 32: [MS-FSCC] 2.4.11 (one BOOLEAN)
// for class 13, 2.4.12 (a four-byte Flags) for class 64.
Bytes DispositionBody(std::uint8_t info_class, std::uint32_t value) {
  Bytes b(32, 0);
  PutLe16(b, 0, 33);
  b[2] = 1;  // SMB2_0_INFO_FILE
  b[3] = info_class;
  const std::size_t size = info_class == 13 ? 1 : 4;
  PutLe32(b, 4, static_cast<std::uint32_t>(size));
  PutLe16(b, 8, 64 + 32);
  for (std::size_t i = 0; i < size; ++i) b.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return b;
}

// A SET_INFO request of any class, with an eight-byte buffer.
Bytes SetInfoBody(std::uint8_t info_type, std::uint8_t info_class) {
  Bytes b(40, 0);
  PutLe16(b, 0, 33);
  b[2] = info_type;
  b[3] = info_class;
  PutLe32(b, 4, 8);
  PutLe16(b, 8, 64 + 32);
  return b;
}

// [MS-NLMP] 2.2.1.3: an AUTHENTICATE message with Unicode names, the
// domain and user right after its 88-byte fixed part.
Bytes Authenticate(const std::u16string& domain, const std::u16string& user) {
  Bytes m(88, 0);
  const char sig[] = "NTLMSSP";
  std::copy(sig, sig + 8, m.begin());
  PutLe32(m, 8, 3);
  PutLe32(m, 60, 0xE2088215u);
  const auto add = [&](std::size_t fields_at, const Bytes& text) {
    PutLe16(m, fields_at, static_cast<std::uint16_t>(text.size()));
    PutLe16(m, fields_at + 2, static_cast<std::uint16_t>(text.size()));
    PutLe32(m, fields_at + 4, static_cast<std::uint32_t>(m.size()));
    m.insert(m.end(), text.begin(), text.end());
  };
  add(28, tov::test::Utf16Le(domain));
  add(36, tov::test::Utf16Le(user));
  return m;
}

// [MS-SMB2] 2.2.5: a 24-byte fixed part, the security buffer right behind
// it (its offset counts from the header's start).
Bytes SessionSetupBody(const Bytes& security_buffer) {
  Bytes b(24, 0);
  PutLe16(b, 0, 25);
  PutLe16(b, 12, 64 + 24);
  PutLe16(b, 14, static_cast<std::uint16_t>(security_buffer.size()));
  b.insert(b.end(), security_buffer.begin(), security_buffer.end());
  return b;
}

// A GSS-API Kerberos AP-REQ's opening ([RFC 4121] 4.1): no NTLM in it.
const Bytes kKerberosToken = {0x60, 0x82, 0x01, 0x00, 0x06, 0x09, 0x2a, 0x86, 0x48,
                              0x86, 0xf7, 0x12, 0x01, 0x02, 0x02, 0x01, 0x00, 0x6e};

// A body that only names its StructureSize: enough for the messages whose
// header alone is read.
Bytes Small(std::uint16_t structure_size) {
  Bytes b(4, 0);
  PutLe16(b, 0, structure_size);
  return b;
}

struct Case {
  std::string name;
  Sent sent;
  std::string value;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// ---- every message at its normal size ----

std::vector<Case> MessageCases() {
  using tov::test::CreateRequestBody;
  using tov::test::SetInfoRenameBody;
  using tov::test::TreeConnectRequestBody;
  return {
      // TREE_CONNECT
      {"TreeConnectRequest", Msg(kFromClient, kTreeConnect, TreeConnectRequestBody(u"\\\\srv\\data")),
       R"(TreeConnectRequest path="\\srv\data")"},
      {"TreeConnectRequestNotAscii", Msg(kFromClient, kTreeConnect, TreeConnectRequestBody(u"\\\\srv\\caf\u00e9")),
       R"(TreeConnectRequest path="\\srv\caf\u00e9")"},
      {"TreeConnectRequestEmptyPath", Msg(kFromClient, kTreeConnect, TreeConnectRequestBody(u"")),
       R"(TreeConnectRequest path="")"},
      {"TreeConnectResponseDisk", Msg(kFromServer, kTreeConnect, ShareTypeBody(0x01)),
       "TreeConnectResponse share_type=1"},
      {"TreeConnectResponsePipe", Msg(kFromServer, kTreeConnect, ShareTypeBody(0x02)),
       "TreeConnectResponse share_type=2"},
      {"TreeConnectResponsePrint", Msg(kFromServer, kTreeConnect, ShareTypeBody(0x03)),
       "TreeConnectResponse share_type=3"},
      {"TreeConnectRefused", Msg(kFromServer, kTreeConnect, ErrorBody(), kStatusBadNetworkName), "Other"},
      {"TreeConnectSuccessWithAnErrorBody", Msg(kFromServer, kTreeConnect, ErrorBody()), kTruncated},

      // CREATE
      {"CreateRequest", Msg(kFromClient, kCreate, CreateRequestBody(u"dir\\a.txt")),
       R"(CreateRequest name="dir\a.txt")"},
      {"CreateRequestOutsideTheBmp", Msg(kFromClient, kCreate, CreateRequestBody(u"\U0001F600 \u5c71.txt")),
       R"(CreateRequest name="\ud83d\ude00 \u5c71.txt")"},
      {"CreateRequestOfTheShareRoot", Msg(kFromClient, kCreate, CreateRequestBody(u"")), R"(CreateRequest name="")"},
      // A request's Status field is its ChannelSequence, not a failure.
      {"CreateRequestWithAChannelSequence", Msg(kFromClient, kCreate, CreateRequestBody(u"b"), 0x00000007),
       R"(CreateRequest name="b")"},
      {"CreateResponseSuperseded", Msg(kFromServer, kCreate, CreateResponseBody(0)), "CreateResponse create_action=0"},
      {"CreateResponseOpened", Msg(kFromServer, kCreate, CreateResponseBody(1)), "CreateResponse create_action=1"},
      {"CreateResponseCreated", Msg(kFromServer, kCreate, CreateResponseBody(2)), "CreateResponse create_action=2"},
      {"CreateResponseOverwrittenWithContexts", Msg(kFromServer, kCreate, CreateResponseBody(3, 88 + 200)),
       "CreateResponse create_action=3"},
      {"CreateResponseOnlyTheReadPart", Msg(kFromServer, kCreate, CreateResponseBody(2, 80)),
       "CreateResponse create_action=2"},
      // The direction, not the header's flag, makes a request or a response:
      // the same 9-byte body is a failure from the server, a cut request
      // from the client, and a cut response when the server reports success.
      {"CreateFailed", Msg(kFromServer, kCreate, ErrorBody(), kStatusObjectNameNotFound), "Other"},
      {"CreateAccessDenied", Msg(kFromServer, kCreate, ErrorBody(), kStatusAccessDenied), "Other"},
      {"CreateInterimPending", Msg(kFromServer, kCreate, ErrorBody(), kStatusPending), "Other"},
      {"CreateSuccessWithAnErrorBody", Msg(kFromServer, kCreate, ErrorBody()), kTruncated},
      {"CreateRequestWithANineByteBody", Msg(kFromClient, kCreate, ErrorBody(), kStatusObjectNameNotFound),
       kTruncated},
      {"CreateRequestBytesFromTheServer", WithResponseFlag(Msg(kFromServer, kCreate, CreateRequestBody(u"a")), false),
       kTruncated},
      {"CreateRequestWithTheResponseFlag", WithResponseFlag(Msg(kFromClient, kCreate, CreateRequestBody(u"c")), true),
       R"(CreateRequest name="c")"},
      {"CreateResponseWithoutTheResponseFlag",
       WithResponseFlag(Msg(kFromServer, kCreate, CreateResponseBody(2)), false), "CreateResponse create_action=2"},

      // SET_INFO
      {"Rename", Msg(kFromClient, kSetInfo, SetInfoRenameBody(u"new name.txt")),
       R"(RenameRequest name="new name.txt")"},
      {"RenameIntoAFolder", Msg(kFromClient, kSetInfo, SetInfoRenameBody(u"d\\\u00e9.txt")),
       R"(RenameRequest name="d\\u00e9.txt")"},
      {"RenameToNoName", Msg(kFromClient, kSetInfo, SetInfoRenameBody(u"")), R"(RenameRequest name="")"},
      {"DispositionDelete", Msg(kFromClient, kSetInfo, DispositionBody(13, 1)), "DispositionRequest delete_pending=1"},
      {"DispositionKeep", Msg(kFromClient, kSetInfo, DispositionBody(13, 0)), "DispositionRequest delete_pending=0"},
      // [MS-FSCC] 2.4.11: DeletePending is a BOOLEAN; the server deletes for
      // any value but 0.
      {"DispositionDeleteAnyNonZero", Msg(kFromClient, kSetInfo, DispositionBody(13, 0x02)),
       "DispositionRequest delete_pending=1"},
      {"DispositionDeleteAllBits", Msg(kFromClient, kSetInfo, DispositionBody(13, 0xFF)),
       "DispositionRequest delete_pending=1"},
      // [MS-FSCC] 2.4.12: FILE_DISPOSITION_DELETE (0x1) among other flags.
      {"DispositionExDelete", Msg(kFromClient, kSetInfo, DispositionBody(64, 0x00000001)),
       "DispositionRequest delete_pending=1"},
      {"DispositionExDeletePosix", Msg(kFromClient, kSetInfo, DispositionBody(64, 0x00000013)),
       "DispositionRequest delete_pending=1"},
      {"DispositionExDoNotDelete", Msg(kFromClient, kSetInfo, DispositionBody(64, 0x00000000)),
       "DispositionRequest delete_pending=0"},
      {"DispositionExOnCloseWithoutDelete", Msg(kFromClient, kSetInfo, DispositionBody(64, 0x0000000A)),
       "DispositionRequest delete_pending=0"},
      {"DispositionExFlagsAboveTheLowByte", Msg(kFromClient, kSetInfo, DispositionBody(64, 0x00000100)),
       "DispositionRequest delete_pending=0"},
      {"SetInfoBasic", Msg(kFromClient, kSetInfo, SetInfoBody(1, 4)), "SetInfoRequest info_type=1 info_class=4"},
      {"SetInfoEndOfFile", Msg(kFromClient, kSetInfo, SetInfoBody(1, 20)), "SetInfoRequest info_type=1 info_class=20"},
      {"SetInfoLink", Msg(kFromClient, kSetInfo, SetInfoBody(1, 11)), "SetInfoRequest info_type=1 info_class=11"},
      // Only file information (type 1) is a rename or a disposition.
      {"SetInfoFileSystemOfTheRenameClass", Msg(kFromClient, kSetInfo, SetInfoRenameBody(u"x", 2, 10)),
       "SetInfoRequest info_type=2 info_class=10"},
      {"SetInfoSecurityOfTheDispositionClass", Msg(kFromClient, kSetInfo, SetInfoBody(3, 13)),
       "SetInfoRequest info_type=3 info_class=13"},
      {"SetInfoQuotaOfTheDispositionExClass", Msg(kFromClient, kSetInfo, SetInfoBody(4, 64)),
       "SetInfoRequest info_type=4 info_class=64"},
      {"SetInfoResponse", Msg(kFromServer, kSetInfo, Small(2)), "Other"},

      // SESSION_SETUP: a response is read whatever its status.
      {"SessionSetupNtlm", Msg(kFromClient, kSessionSetup, SessionSetupBody(Authenticate(u"TOVDOM", u"alice"))),
       R"(SessionSetupRequest user=TOVDOM\alice)"},
      {"SessionSetupKerberos", Msg(kFromClient, kSessionSetup, SessionSetupBody(kKerberosToken)),
       "SessionSetupRequest user=none"},
      {"SessionSetupSucceeded", Msg(kFromServer, kSessionSetup, Sized(Small(9), 8)), "SessionSetupResponse"},
      {"SessionSetupNextRound", Msg(kFromServer, kSessionSetup, Sized(Small(9), 40), kStatusMoreProcessingRequired),
       "SessionSetupResponse"},
      {"SessionSetupLogonFailure", Msg(kFromServer, kSessionSetup, ErrorBody(), kStatusLogonFailure),
       "SessionSetupResponse"},
      {"SessionSetupExpired", Msg(kFromServer, kSessionSetup, ErrorBody(), kStatusNetworkSessionExpired),
       "SessionSetupResponse"},
      {"SessionSetupResponseWithoutBody", Msg(kFromServer, kSessionSetup, {}), "SessionSetupResponse"},

      // Read for their header only.
      {"Logoff", Msg(kFromClient, kLogoff, Small(4)), "LogoffRequest"},
      {"LogoffWithoutBody", Msg(kFromClient, kLogoff, {}), "LogoffRequest"},
      {"LogoffResponse", Msg(kFromServer, kLogoff, Small(4)), "Other"},
      {"TreeDisconnect", Msg(kFromClient, kTreeDisconnect, Small(4)), "TreeDisconnectRequest"},
      {"TreeDisconnectResponse", Msg(kFromServer, kTreeDisconnect, Small(4)), "Other"},
      {"TreeDisconnectFailed", Msg(kFromServer, kTreeDisconnect, ErrorBody(), kStatusUserSessionDeleted), "Other"},

      // Commands the agent does not read, and codes past the last one.
      {"Negotiate", Msg(kFromClient, kNegotiate, Sized(Small(36), 36)), "Other"},
      {"Close", Msg(kFromClient, kClose, Sized(Small(24), 24)), "Other"},
      {"CloseWithoutBody", Msg(kFromClient, kClose, {}), "Other"},
      {"Read", Msg(kFromClient, kRead, Sized(Small(49), 49)), "Other"},
      {"WriteResponse", Msg(kFromServer, kWrite, Sized(Small(17), 16)), "Other"},
      {"OplockBreak", Msg(kFromServer, kOplockBreak, Sized(Small(24), 24)), "Other"},
      {"CommandPastTheLast", Msg(kFromClient, 0x0013, CreateRequestBody(u"a")), "Other"},
      {"CommandFFFF", Msg(kFromServer, 0xFFFF, CreateResponseBody(2)), "Other"},
  };
}

class Smb2DecodeMessage : public ::testing::TestWithParam<Case> {};

TEST_P(Smb2DecodeMessage, GivesItsValueAndItsHeader) {
  const Case& c = GetParam();
  const Sent& s = c.sent;
  const auto m = DecodeAs(s.bytes, s.direction);
  EXPECT_EQ(Show(m.body), c.value);

  const Smb2Header& h = m.header;
  EXPECT_TRUE(std::equal(std::begin(h.ProtocolId), std::end(h.ProtocolId), s.bytes.begin()));
  EXPECT_EQ(h.Status, s.status);
  EXPECT_EQ(h.Command, s.command);
  EXPECT_EQ(h.Flags, s.flags);
  EXPECT_EQ(h.MessageId, kMessageId);
  EXPECT_EQ(h.ProcessId, kProcessId);
  EXPECT_EQ(h.TreeId, kTreeId);
  EXPECT_EQ(h.SessionId, kSessionId);
  EXPECT_EQ(m.FromServer(), s.direction == kFromServer);
  EXPECT_EQ(m.meta.message_len, s.bytes.size());
  // Texts are views into the message's own bytes, not copies.
  for (const Utf16le text : TextsOf(m.body)) {
    if (text.empty()) continue;
    EXPECT_GE(text.data(), s.bytes.data());
    EXPECT_LE(text.data() + text.size(), s.bytes.data() + s.bytes.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Smb2DecodeMessage, ::testing::ValuesIn(MessageCases()), CaseName);

// What the framer keeps of a message is everything its decoder reads: the
// message with much more behind it, cut where the framer would cut it,
// decodes to the same value. (Messages short of a part they need are left
// out: the bytes behind would complete them.)
class Smb2DecodeKept : public ::testing::TestWithParam<Case> {};

TEST_P(Smb2DecodeKept, WhatTheFramerKeepsDecodesTheSame) {
  const Case& c = GetParam();
  const Bytes longer = Padded(c.sent.bytes, kNamedRequestKeep + 4096);
  const Bytes kept = Cut(longer, std::min(longer.size(), BytesKept(c.sent.command, c.sent.direction)));
  EXPECT_EQ(Show(DecodeAs(kept, c.sent.direction).body), c.value);
}

std::vector<Case> WholeMessageCases() {
  std::vector<Case> out;
  for (Case& c : MessageCases()) {
    if (c.value.rfind("Malformed", 0) != 0) out.push_back(std::move(c));
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, Smb2DecodeKept, ::testing::ValuesIn(WholeMessageCases()), CaseName);

// ---- truncation edges ----

// Messages whose body ends with the last byte the decoder reads: whole they
// give the value, and cut anywhere after the header (one byte short of the
// last part read, or of any part before it) they are Truncated with their
// header read.
std::vector<Case> ExactCases() {
  using tov::test::CreateRequestBody;
  using tov::test::SetInfoRenameBody;
  using tov::test::TreeConnectRequestBody;
  return {
      // [MS-SMB2] 2.2.9: an 8-byte fixed part (PathLength at 6), then the path.
      {"TreeConnectRequest", Msg(kFromClient, kTreeConnect, TreeConnectRequestBody(u"\\\\s\\d")),
       R"(TreeConnectRequest path="\\s\d")"},
      {"TreeConnectRequestEmptyPath", Msg(kFromClient, kTreeConnect, TreeConnectRequestBody(u"")),
       R"(TreeConnectRequest path="")"},
      // [MS-SMB2] 2.2.10: up to ShareFlags and Capabilities, 12 bytes.
      {"TreeConnectResponse", Msg(kFromServer, kTreeConnect, Sized(ShareTypeBody(2), 12)),
       "TreeConnectResponse share_type=2"},
      // [MS-SMB2] 2.2.13: a 56-byte fixed part (NameLength at 46), then the
      // name.
      {"CreateRequest", Msg(kFromClient, kCreate, CreateRequestBody(u"a.txt")), R"(CreateRequest name="a.txt")"},
      {"CreateRequestEmptyName", Msg(kFromClient, kCreate, Sized(CreateRequestBody(u""), 56)),
       R"(CreateRequest name="")"},
      // [MS-SMB2] 2.2.14: up to the end of FileId, 80 bytes.
      {"CreateResponse", Msg(kFromServer, kCreate, CreateResponseBody(1, 80)), "CreateResponse create_action=1"},
      // [MS-SMB2] 2.2.39, [MS-FSCC] 2.4.42.2: FileNameLength at 48, FileName
      // at 52.
      {"Rename", Msg(kFromClient, kSetInfo, SetInfoRenameBody(u"b.txt")), R"(RenameRequest name="b.txt")"},
      {"RenameEmptyName", Msg(kFromClient, kSetInfo, SetInfoRenameBody(u"")), R"(RenameRequest name="")"},
      // [MS-FSCC] 2.4.11: the one-byte DeletePending at 32.
      {"Disposition", Msg(kFromClient, kSetInfo, DispositionBody(13, 1)), "DispositionRequest delete_pending=1"},
      // InfoType and FileInfoClass at 2 and 3 decide the rest.
      {"SetInfoOtherClass", Msg(kFromClient, kSetInfo, Sized(SetInfoBody(1, 4), 4)),
       "SetInfoRequest info_type=1 info_class=4"},
      {"SetInfoOtherType", Msg(kFromClient, kSetInfo, Sized(SetInfoBody(2, 13), 4)),
       "SetInfoRequest info_type=2 info_class=13"},
  };
}

class Smb2DecodeEdge : public ::testing::TestWithParam<Case> {};

TEST_P(Smb2DecodeEdge, ExactlyEnoughGivesTheValueOneByteLessIsTruncated) {
  const Case& c = GetParam();
  const Bytes& whole = c.sent.bytes;
  EXPECT_EQ(Show(DecodeAs(whole, c.sent.direction).body), c.value) << "exactly enough";
  EXPECT_EQ(Show(DecodeAs(Padded(whole, 7), c.sent.direction).body), c.value) << "bytes past the read parts";
  for (std::size_t n = 64; n < whole.size(); ++n) {
    const Bytes cut = Cut(whole, n);
    const auto m = DecodeAs(cut, c.sent.direction);
    EXPECT_EQ(Show(m.body), kTruncated) << n << " of " << whole.size() << " bytes";
    EXPECT_EQ(m.header.Command, c.sent.command) << n;
    EXPECT_EQ(m.header.SessionId, kSessionId) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Smb2DecodeEdge, ::testing::ValuesIn(ExactCases()), CaseName);

// Fewer than the 64 header bytes: nothing is read, whatever the command.
TEST(Smb2DecodeHeader, UnderSixtyFourBytesIsTruncatedWithoutAHeader) {
  const Sent sent[] = {
      Msg(kFromClient, kCreate, tov::test::CreateRequestBody(u"a")),
      Msg(kFromServer, kSessionSetup, {}, kStatusMoreProcessingRequired),
      Msg(kFromClient, kLogoff, {}),
  };
  for (const Sent& s : sent) {
    for (std::size_t n = 0; n < 64; ++n) {
      const Bytes cut = Cut(s.bytes, n);
      const auto m = DecodeAs(cut, s.direction);
      EXPECT_EQ(Show(m.body), kNoHeader) << s.command << " cut to " << n;
      EXPECT_TRUE(HeaderIsZero(m.header)) << s.command << " cut to " << n;
    }
    EXPECT_NE(Show(DecodeAs(Cut(s.bytes, 64), s.direction).body), kNoHeader) << s.command;
  }
}

// A header whose StructureSize is not 64 is not a header: invalid, and none
// of its fields is taken.
TEST(Smb2DecodeHeader, AnotherStructureSizeIsInvalid) {
  for (const std::uint16_t size : {0, 63, 65, 0xFFFF}) {
    Bytes bytes = Msg(kFromClient, kCreate, tov::test::CreateRequestBody(u"a")).bytes;
    tov::test::PutLe16(bytes, 4, size);
    const auto m = DecodeAs(bytes, kFromClient);
    EXPECT_EQ(Show(m.body), "Malformed Invalid header_read=0") << size;
    EXPECT_TRUE(HeaderIsZero(m.header)) << size;
  }
}

// ---- SMB1 and encrypted messages: the framer's protocol decides ----

struct ProtocolCase {
  std::string name;
  Bytes bytes;
  MessageProtocol protocol;
  Direction direction;
  std::string value;
};

void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }

// [MS-SMB2] 2.2.41: a 52-byte transform header, SessionId at 44, then the
// encrypted message.
Bytes Transform(std::size_t size) {
  Bytes b(std::max<std::size_t>(size, 52), 0);
  b[0] = 0xFD, b[1] = 'S', b[2] = 'M', b[3] = 'B';
  for (std::size_t i = 4; i < 44; ++i) b[i] = static_cast<std::uint8_t>(i);  // signature, nonce, size
  PutLe32(b, 44, 0x89ABCDEFu);
  PutLe32(b, 48, 0x01234567u);
  for (std::size_t i = 52; i < b.size(); ++i) b[i] = 0x5A;
  b.resize(size);
  return b;
}

// An SMB1 NEGOTIATE as old clients open with.
Bytes Smb1Negotiate() {
  Bytes b(35, 0);
  b[0] = 0xFF, b[1] = 'S', b[2] = 'M', b[3] = 'B';
  b[4] = 0x72;
  return b;
}

std::vector<ProtocolCase> ProtocolCases() {
  const auto smb1 = MessageProtocol::Smb1;
  const auto transform = MessageProtocol::Transform;
  const std::string id = "Encrypted session_id=0x0123456789abcdef";
  const std::string none = "Encrypted session_id=none";
  return {
      {"Smb1Negotiate", Smb1Negotiate(), smb1, kFromClient, "Smb1"},
      {"Smb1FromTheServer", Smb1Negotiate(), smb1, kFromServer, "Smb1"},
      {"Smb1OnlyItsId", Cut(Smb1Negotiate(), 4), smb1, kFromClient, "Smb1"},
      {"Smb1WithAnSmb2Header", Msg(kFromClient, kCreate, tov::test::CreateRequestBody(u"a")).bytes, smb1, kFromClient,
       "Smb1"},
      {"EncryptedRequest", Transform(52 + 120), transform, kFromClient, id},
      {"EncryptedResponse", Transform(52 + 120), transform, kFromServer, id},
      {"EncryptedHeaderOnly", Transform(52), transform, kFromClient, id},
      {"EncryptedCutInTheSessionId", Transform(51), transform, kFromClient, none},
      {"EncryptedCutBeforeTheSessionId", Transform(44), transform, kFromServer, none},
      {"EncryptedOnlyItsId", Transform(4), transform, kFromClient, none},
  };
}

class Smb2DecodeProtocol : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(Smb2DecodeProtocol, GivesItsValueWithoutAHeader) {
  const ProtocolCase& c = GetParam();
  const auto m = DecodeAs(c.bytes, c.direction, c.protocol);
  EXPECT_EQ(Show(m.body), c.value);
  EXPECT_TRUE(HeaderIsZero(m.header));
  EXPECT_EQ(m.meta.protocol, c.protocol);
  EXPECT_EQ(m.FromServer(), c.direction == kFromServer);
}

INSTANTIATE_TEST_SUITE_P(Table, Smb2DecodeProtocol, ::testing::ValuesIn(ProtocolCases()),
                         [](const ::testing::TestParamInfo<ProtocolCase>& info) { return info.param.name; });

// ---- the server's answer to a request ----

// What a response answers: its status (an interim STATUS_PENDING is no
// answer yet), and what a successful CREATE did.
TEST(Smb2Answer, FinalResponsesOfTreeConnectCreateAndSetInfoAnswerOthersDoNot) {
  constexpr std::uint32_t kAsync = 0x00000002u;
  const struct {
    const char* name;
    Sent sent;
    std::uint32_t extra_flags;
    const char* answer;
  } cases[] = {
      {"CreateOpened", Msg(kFromServer, kCreate, CreateResponseBody(1)), 0, "STATUS_SUCCESS opened"},
      {"CreateCreated", Msg(kFromServer, kCreate, CreateResponseBody(2)), 0, "STATUS_SUCCESS created"},
      {"CreateActionOutOfRange", Msg(kFromServer, kCreate, CreateResponseBody(7)), 0, "STATUS_SUCCESS -"},
      {"CreateDenied", Msg(kFromServer, kCreate, ErrorBody(), kStatusAccessDenied), 0, "STATUS_ACCESS_DENIED -"},
      {"CreateInterimPending", Msg(kFromServer, kCreate, ErrorBody(), kStatusPending), kAsync, "none"},
      {"CreateFinalAfterPending", Msg(kFromServer, kCreate, CreateResponseBody(3)), kAsync,
       "STATUS_SUCCESS overwritten"},
      {"SetInfoDone", Msg(kFromServer, kSetInfo, ErrorBody()), 0, "STATUS_SUCCESS -"},
      {"SetInfoCollision", Msg(kFromServer, kSetInfo, ErrorBody(), kStatusObjectNameCollision), 0,
       "STATUS_OBJECT_NAME_COLLISION -"},
      {"TreeConnectAccepted", Msg(kFromServer, kTreeConnect, tov::test::TreeConnectResponseBody()), 0,
       "STATUS_SUCCESS -"},
      {"TreeConnectDenied", Msg(kFromServer, kTreeConnect, ErrorBody(), kStatusAccessDenied), 0,
       "STATUS_ACCESS_DENIED -"},
      {"CreateRequest", Msg(kFromClient, kCreate, CreateResponseBody(1)), 0, "none"},
      {"CloseResponse", Msg(kFromServer, kClose, ErrorBody()), 0, "none"},
      {"TruncatedHeader", {Cut(Msg(kFromServer, kCreate, ErrorBody()).bytes, 40), kFromServer}, 0, "none"},
  };
  for (const auto& c : cases) {
    Sent sent = c.sent;
    PutLe32(sent.bytes, 16, sent.flags | c.extra_flags);
    const auto answer = AnswerOf(DecodeAs(sent.bytes, sent.direction));
    std::string got = "none";
    if (answer) {
      got = std::string(StatusTextOf(answer->status).text) + " " +
            (answer->create_action ? CreateActionName(*answer->create_action) : "-");
    }
    EXPECT_EQ(got, c.answer) << c.name;
  }
  EXPECT_TRUE(AwaitsAnswer(DecodeAs(Msg(kFromClient, kSetInfo, SetInfoBody(1, 4)).bytes, kFromClient)));
  EXPECT_TRUE(AwaitsAnswer(DecodeAs(
      Msg(kFromClient, kTreeConnect, tov::test::TreeConnectRequestBody(u"\\\\srv\\data")).bytes, kFromClient)));
  EXPECT_FALSE(AwaitsAnswer(DecodeAs(Msg(kFromClient, kClose, ErrorBody()).bytes, kFromClient)));
}

// ---- what the framer keeps ----

TEST(Smb2DecodeBytesKept, NamedRequestsKeepTheirWholeMessageOthersTheirHeaderAndSome) {
  struct KeepCase {
    const char* name;
    std::uint16_t command;
    Direction direction;
    std::size_t keep;
  };
  const KeepCase cases[] = {
      {"SESSION_SETUP request", kSessionSetup, kFromClient, kNamedRequestKeep},
      {"TREE_CONNECT request", kTreeConnect, kFromClient, kNamedRequestKeep},
      {"CREATE request", kCreate, kFromClient, kNamedRequestKeep},
      {"SET_INFO request", kSetInfo, kFromClient, kNamedRequestKeep},
      // The preauth integrity hash of a session's keys is taken over the
      // whole of the sign-in's messages.
      {"SESSION_SETUP response", kSessionSetup, kFromServer, kNamedRequestKeep},
      {"NEGOTIATE request", kNegotiate, kFromClient, kNamedRequestKeep},
      {"NEGOTIATE response", kNegotiate, kFromServer, kNamedRequestKeep},
      {"TREE_CONNECT response", kTreeConnect, kFromServer, kOtherMessageKeep},
      {"CREATE response", kCreate, kFromServer, kOtherMessageKeep},
      {"SET_INFO response", kSetInfo, kFromServer, kOtherMessageKeep},
      {"LOGOFF request", kLogoff, kFromClient, kOtherMessageKeep},
      {"TREE_DISCONNECT request", kTreeDisconnect, kFromClient, kOtherMessageKeep},
      {"WRITE request", kWrite, kFromClient, kOtherMessageKeep},
      {"READ response", kRead, kFromServer, kOtherMessageKeep},
      {"code past the last", 0x0013, kFromClient, kOtherMessageKeep},
      {"code FFFF", 0xFFFF, kFromServer, kOtherMessageKeep},
  };
  for (const KeepCase& c : cases) EXPECT_EQ(BytesKept(c.command, c.direction), c.keep) << c.name;
  EXPECT_GT(kNamedRequestKeep, kOtherMessageKeep);
}

// The longest text a 16-bit length field can name, behind the largest
// fixed part before it, is kept whole.
TEST(Smb2DecodeBytesKept, TheLongestNameALengthFieldCanGiveIsKeptWhole) {
  constexpr std::size_t kLongest = 0xFFFF;
  Bytes name(kLongest);
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<std::uint8_t>(i * 7);

  const auto with_name = [&](std::size_t fixed, auto&& set_length) {
    Bytes b(fixed, 0);
    set_length(b);
    b.insert(b.end(), name.begin(), name.end());
    return b;
  };
  Bytes tree = with_name(8, [](Bytes& b) { PutLe16(b, 6, 0xFFFF); });
  Bytes create = with_name(56, [](Bytes& b) { PutLe16(b, 46, 0xFFFF); });
  Bytes rename = with_name(52, [](Bytes& b) {
    b[2] = 1;   // SMB2_0_INFO_FILE
    b[3] = 10;  // FileRenameInformation
    PutLe32(b, 48, 0xFFFF);
  });
  const std::pair<std::uint16_t, Bytes> cases[] = {
      {kTreeConnect, std::move(tree)}, {kCreate, std::move(create)}, {kSetInfo, std::move(rename)}};
  for (const auto& [command, body] : cases) {
    const Bytes longer = Padded(Msg(kFromClient, command, body).bytes, 4096);
    const std::size_t keep = BytesKept(command, kFromClient);
    ASSERT_LT(keep, longer.size()) << command;
    const Bytes kept = Cut(longer, keep);
    const auto m = DecodeAs(kept, kFromClient);
    const auto texts = TextsOf(m.body);
    ASSERT_EQ(texts.size(), 1u) << command << ": " << Show(m.body).substr(0, 40);
    EXPECT_TRUE(std::equal(texts[0].begin(), texts[0].end(), name.begin(), name.end())) << command;
  }
}

// ---- texts move with their bytes ----

struct RebaseCase {
  std::string name;
  Sent sent;
  std::vector<std::size_t> text_at;  // each text's offset from the header's start
};

void PrintTo(const RebaseCase& c, std::ostream* os) { *os << c.name; }

std::vector<RebaseCase> RebaseCases() {
  using tov::test::CreateRequestBody;
  using tov::test::SetInfoRenameBody;
  using tov::test::TreeConnectRequestBody;
  // The security buffer at 88, the AUTHENTICATE message's names behind its
  // own 88 bytes: the domain at 176 and the user after it.
  return {
      {"TreeConnectRequest", Msg(kFromClient, kTreeConnect, TreeConnectRequestBody(u"\\\\srv\\data")), {64 + 8}},
      {"CreateRequest", Msg(kFromClient, kCreate, CreateRequestBody(u"dir\\a.txt")), {64 + 56}},
      {"CreateRequestEmptyName", Msg(kFromClient, kCreate, CreateRequestBody(u"")), {}},
      {"Rename", Msg(kFromClient, kSetInfo, SetInfoRenameBody(u"b.txt")), {64 + 52}},
      {"SessionSetupDomainAndUser",
       Msg(kFromClient, kSessionSetup, SessionSetupBody(Authenticate(u"TOVDOM", u"alice"))),
       {176, 176 + 12}},
      {"SessionSetupUserOnly", Msg(kFromClient, kSessionSetup, SessionSetupBody(Authenticate(u"", u"bob"))), {176}},
      {"SessionSetupKerberos", Msg(kFromClient, kSessionSetup, SessionSetupBody(kKerberosToken)), {}},
      {"TreeConnectResponse", Msg(kFromServer, kTreeConnect, ShareTypeBody(2)), {}},
      {"CreateResponse", Msg(kFromServer, kCreate, CreateResponseBody(2)), {}},
      {"Disposition", Msg(kFromClient, kSetInfo, DispositionBody(13, 1)), {}},
      {"Truncated", Msg(kFromClient, kCreate, Sized(CreateRequestBody(u"a.txt"), 60)), {}},
  };
}

class Smb2DecodeRebased : public ::testing::TestWithParam<RebaseCase> {};

TEST_P(Smb2DecodeRebased, TextsPointIntoTheCopyOfTheirBytesAtTheSameOffsets) {
  const RebaseCase& c = GetParam();
  Bytes original = c.sent.bytes;
  const auto decoded = DecodeAs(original, c.sent.direction);
  const std::string value = Show(decoded.body);
  const auto texts = TextsOf(decoded.body);

  std::vector<std::size_t> at;
  std::size_t texts_end = 0;
  for (const Utf16le text : texts) {
    if (text.empty()) continue;
    at.push_back(static_cast<std::size_t>(text.data() - original.data()));
    texts_end = std::max(texts_end, at.back() + text.size());
  }
  EXPECT_EQ(at, c.text_at) << value;
  // What the queue keeps of the message: up to the end of its last text.
  const std::size_t kept = TextBytesEnd(decoded, original);
  EXPECT_EQ(kept, texts_end) << value;

  // The copy sits elsewhere, inside a larger buffer; the original is
  // overwritten, so a text still pointing into it shows.
  Bytes buffer(original.size() + 200, 0x00);
  const std::span<std::uint8_t> copy(buffer.data() + 100, kept);
  std::copy(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(kept), copy.begin());
  const auto rebased = Rebased(decoded, original, copy);
  std::fill(original.begin(), original.end(), 0xEE);

  EXPECT_EQ(Show(rebased.body), value);
  const auto moved = TextsOf(rebased.body);
  ASSERT_EQ(moved.size(), texts.size());
  for (std::size_t i = 0; i < moved.size(); ++i) {
    EXPECT_EQ(moved[i].size(), texts[i].size()) << i;
    if (moved[i].empty()) continue;
    EXPECT_EQ(moved[i].data() - copy.data(), texts[i].data() - original.data()) << i;
  }
  EXPECT_EQ(rebased.header.Command, decoded.header.Command);
  EXPECT_EQ(rebased.header.SessionId, decoded.header.SessionId);
  EXPECT_EQ(rebased.header.MessageId, decoded.header.MessageId);
  EXPECT_EQ(rebased.meta.direction, decoded.meta.direction);
  EXPECT_EQ(rebased.meta.message_len, decoded.meta.message_len);
}

INSTANTIATE_TEST_SUITE_P(Table, Smb2DecodeRebased, ::testing::ValuesIn(RebaseCases()),
                         [](const ::testing::TestParamInfo<RebaseCase>& info) { return info.param.name; });

}  // namespace

}  // namespace tov
