// One message as the capture found it: its trace lines, the client's
// session and the hand-over to the command handlers. A message the program
// does not act on costs no allocation and no system call below trace level 5.
#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>

#include "common/address_text.h"
#include "common/utf.h"
#include "logs/logs.h"
#include "platform/clock.h"
#include "server/session.h"
#include "tracking/tracking.h"

namespace tov {

namespace {

using tov::MessageMeta;

// Beyond this many sessions named for their encryption, further ones are
// only counted: a flood of forged session ids cannot fill the error log.
constexpr std::size_t kMaxEncryptedSessionsNamed = 65536;

bool FromServer(const MessageMeta& m) { return m.direction == Direction::ServerToClient; }

// The level-5 time, length and address lines that open every message.
void TraceMessageLines(const MessageMeta& m) {
  if (!logs::TraceOn(5)) return;
  std::tm tm{};
  char clock[16] = "";
  if (tov::platform::LocalCalendar(m.time.sec, tm)) std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
  logs::ConsolePrint("TIME  : %s,%.6d\n", clock, static_cast<int>(m.time.usec));
  logs::ConsolePrint("LEN   : %u\n", m.frame_len);
  char src[tov::kAddressTextSize], dst[tov::kAddressTextSize];
  tov::FormatAddress(FromServer(m) ? m.server_ip : m.client_ip, src);
  tov::FormatAddress(FromServer(m) ? m.client_ip : m.server_ip, dst);
  const int src_port = FromServer(m) ? m.server_port : m.client_port;
  const int dst_port = FromServer(m) ? m.client_port : m.server_port;
  logs::ConsolePrint("<<<< IPADDR: %s.%d -> %s.%d >>>>\n", src, src_port, dst, dst_port);
}

void AssignAscii(tov::WText<128>& out, const char* begin, const char* end) {
  char16_t wide[tov::kAddressTextSize];
  const auto n = static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - begin, std::size(wide)));
  std::copy_n(begin, n, wide);
  out.assign(std::u16string_view(wide, n));
}

// The canonical text: the form the server's session list is matched in.
void WriteAddress(tov::WText<128>& out, const tov::IpAddress& a) {
  char text[tov::kAddressTextSize];
  const std::size_t n = tov::FormatAddress(a, text);
  AssignAscii(out, text, text + n);
}

void WritePort(tov::WText<128>& out, std::uint16_t port) {
  char text[8];
  AssignAscii(out, text, std::to_chars(text, text + sizeof text, port).ptr);
}

// The packet the handlers read, with the endpoints and time of `m`.
PacketInfo PacketOf(const MessageMeta& m) {
  PacketInfo pkt{};
  pkt.PacketLen = m.frame_len;
  pkt.PacketTime = m.time.sec;
  pkt.PacketUsec = m.time.usec;
  pkt.Direction = m.direction;
  WriteAddress(pkt.ServerIp, m.server_ip);
  WritePort(pkt.ServerPort, m.server_port);
  WriteAddress(pkt.ClientIp, m.client_ip);
  WritePort(pkt.ClientPort, m.client_port);
  return pkt;
}

void FillTimeText(PacketInfo& pkt) {
  std::tm tm{};
  char text[64] = "";
  if (tov::platform::LocalCalendar(pkt.PacketTime, tm)) std::strftime(text, sizeof text, "%Y%m%d %H:%M:%S", &tm);
  pkt.TimeText.assign_utf8(text);
}

// A fresh session snapshot for this message; the number of its rows.
// Only the client's sessions: the cost stays that of one client whatever
// the server holds, and a client is found however many sessions come
// before it.
std::int32_t TakeSessionSnapshot(const PacketInfo& pkt, RunState& run) {
  return ListSessionRowsOfClient(*run.Source, tov::CaptureTime{pkt.PacketTime, pkt.PacketUsec}, pkt.ClientIp.view(),
                              run.SessionRows.get(), run.SessionSetupCnt);
}

// A session valid on the connection that neither the server's list nor a
// sign-in on the wire named (Kerberos, or a session gone before any query)
// is decided with an empty user: never with another session's.
void UseSessionWithoutUser(PacketInfo& pkt, RunState& run, std::int32_t rows) {
  pkt.SessionIndex = std::min(rows, run.SessionSetupCnt - 1);
  SessionRow& row = run.SessionRows[static_cast<std::size_t>(pkt.SessionIndex)];
  row = SessionRow{};
  row.SessionId = pkt.Header.SessionId;
  row.ClientComputerName = pkt.ClientIp;
  ++run.RequestsWithoutUser;
  TOV_TRACE(4, "<< Session without a known user\n");
}

// The messages whose handlers write records of the session's user.
bool DecidedForItsUser(const smb2::Message& message) {
  return NeedsSession(message) || (message.FromServer() && message.header.Command == tov::kSmb2TreeConnect);
}

// The message's session: refused by the server on this connection, found
// in the snapshot, or valid on the connection without a known user. What
// stops the message; nothing when its session row is set.
std::optional<FrameOutcome> MatchSession(PacketInfo& pkt, const smb2::Message& message, RunState& run) {
  using Verdict = ConnectionSessions::Verdict;
  const Verdict verdict =
      DecidedForItsUser(message)
          ? run.ConnectionSessions.Check(tov::ConnectionOf(message.meta), pkt.Header.SessionId, pkt.Answer)
          : Verdict::Unknown;
  if (verdict == Verdict::Invalid) {
    TOV_TRACE(4, "<< Session not valid on this connection\n");
    return FrameOutcome::SessionNotOnConnection;
  }
  const std::int32_t rows = TakeSessionSnapshot(pkt, run);
  pkt.SessionIndex = FindSessionRow(run.SessionRows.get(), rows, pkt.ClientIp.view(), pkt.Header.SessionId);
  if (pkt.SessionIndex >= 0) return std::nullopt;
  if (verdict == Verdict::Valid && run.SessionSetupCnt > 0) {
    UseSessionWithoutUser(pkt, run, rows);
    return std::nullopt;
  }
  TOV_TRACE(4, "<< TOV_SMB_SessionGet Data Not Find\n");
  return FrameOutcome::NoSession;
}

void TraceEndpointTexts(const PacketInfo& pkt) {
  TOV_CONSOLE_TRACE(5, "%s CL_IP_Port:%s.%s  SV_IP_Port:%s.%s\n", DirectionMark(pkt.Direction),
                    tov::U8(pkt.ClientIp).c_str(), tov::U8(pkt.ClientPort).c_str(), tov::U8(pkt.ServerIp).c_str(),
                    tov::U8(pkt.ServerPort).c_str());
}

// The time and length lines that open both header trace forms.
void ConsoleStamp(const PacketInfo& pkt) {
  TOV_CONSOLE_TRACE(5, "TIME  : %s,%.6d\n", tov::U8(pkt.TimeText).c_str(), pkt.PacketUsec);
  TOV_CONSOLE_TRACE(5, "LEN   : %u\n", pkt.PacketLen);
}
void LogStamp(const PacketInfo& pkt) {
  TOV_TRACE(4, "TIME  : %s,%.6d\n", tov::U8(pkt.TimeText).c_str(), pkt.PacketUsec);
  TOV_TRACE(4, "LEN   : %u\n", pkt.PacketLen);
}

// The header trace block of a server-to-client message, with the command name.
void TraceResponseHeader(const PacketInfo& pkt) {
  const unsigned command = pkt.Header.Command;
  ConsoleStamp(pkt);
  TOV_CONSOLE_TRACE(5, ">> SMB2_HEADER_RESPONSE\n");
  TOV_CONSOLE_TRACE(5, "SMB2 CMD:0x%02X\n", command);
  LogStamp(pkt);
  TOV_TRACE(4, ">> SMB2_HEADER_RESPONSE\n");
  TOV_TRACE(4, "SMB2 CMD : 0x%02X\n", command);

  const char16_t* name = tov::Smb2CommandName(pkt.Header.Command);
  if (name == nullptr || !logs::TraceOn(4)) return;
  char name_u8[tov::kCommandNameSlot];
  tov::Utf16ToUtf8(name, name_u8, sizeof name_u8);
  TOV_CONSOLE_TRACE(5, "SMB CMD:%s\n\n", name_u8);
  TOV_TRACE(4, "SMB CMD:%s\n", name_u8);
}

// The header trace block of a client-to-server message.
void TraceRequestHeader(const PacketInfo& pkt) {
  const unsigned command = pkt.Header.Command;
  ConsoleStamp(pkt);
  TOV_CONSOLE_TRACE(5, "<< SMB2_HEADER_REQUEST\n");
  TOV_CONSOLE_TRACE(5, "SMB2 CMD:0x%02X\n", command);
  LogStamp(pkt);
  TOV_TRACE(4, "<< SMB2_HEADER_REQUEST\n");
  TOV_TRACE(4, "SMB2 CMD:0x%02X\n", command);
}

FrameOutcome DispatchResponse(const PacketInfo& pkt, const smb2::Body& body, RunState& run) {
  if (const auto* tree = std::get_if<smb2::TreeConnectResponse>(&body)) {
    HandleTreeConnectResponse(pkt, *tree, run);
    return FrameOutcome::TreeConnectResponse;
  }
  if (std::holds_alternative<smb2::SessionSetupResponse>(body)) {
    TOV_CONSOLE_TRACE(5, "SMB CMD:NONE\n\n");
    TOV_TRACE(3, ">> SESSION_SETUP_RESPONSE----START END----\n");
    return FrameOutcome::SessionSetupTrace;
  }
  if (std::holds_alternative<smb2::CreateResponse>(body)) {
    TOV_TRACE(4, ">> SMB2_CTRATE_RESPONS ---- START END ----\n");
    return FrameOutcome::CreateResponseTrace;
  }
  return FrameOutcome::NoHandler;
}

FrameOutcome DispatchRequest(const PacketInfo& pkt, const smb2::Body& body, RunState& run) {
  const std::uint16_t command = pkt.Header.Command;
  if (command == tov::kSmb2TreeConnect) {
    HandleTreeConnectRequest(pkt, std::get_if<smb2::TreeConnectRequest>(&body), run);
    return FrameOutcome::TreeConnectRequest;
  }
  if (smb2::NamesFile(command)) {
    HandleCreateSetInfoRequest(pkt, body, run);
    return FrameOutcome::CreateSetInfoRequest;
  }
  if (std::holds_alternative<smb2::SessionSetupRequest>(body)) {
    TOV_TRACE(4, "<< SMB2_SESSION_SETUP ---- START END ----\n");
    return FrameOutcome::SessionSetupTrace;
  }
  if (std::holds_alternative<smb2::TreeDisconnectRequest>(body)) {
    HandleTreeDisconnectRequest(pkt, run);
    return FrameOutcome::TreeDisconnectRequest;
  }
  if (std::holds_alternative<smb2::LogoffRequest>(body)) {
    HandleLogoffRequest(pkt, run);
    return FrameOutcome::LogoffRequest;
  }
  return FrameOutcome::NoHandler;
}

// Server to client: the session is looked up before the header is traced.
FrameOutcome ServerToClient(PacketInfo& pkt, const smb2::Message& message, RunState& run) {
  TOV_TRACE(4, "==== SMB Packet Send ====\n");
  if (const auto stop = MatchSession(pkt, message, run)) return *stop;
  FillTimeText(pkt);
  TraceResponseHeader(pkt);
  return DispatchResponse(pkt, message.body, run);
}

// Client to server: the header is traced even for a client without a session.
FrameOutcome ClientToServer(PacketInfo& pkt, const smb2::Message& message, RunState& run) {
  TOV_TRACE(4, "==== SMB Packet Recv ====\n");
  FillTimeText(pkt);
  TraceRequestHeader(pkt);
  if (const auto stop = MatchSession(pkt, message, run)) return *stop;
  return DispatchRequest(pkt, message.body, run);
}

// The user the snapshot knows for the session; empty when it knows none.
tov::Utf8Text<128> SessionUser(std::uint64_t session_id, const PacketInfo& pkt, RunState& run) {
  const std::int32_t rows = TakeSessionSnapshot(pkt, run);
  const std::int32_t row = FindSessionRow(run.SessionRows.get(), rows, pkt.ClientIp.view(), session_id);
  return tov::U8(row >= 0 ? run.SessionRows[static_cast<std::size_t>(row)].ClientUserName : tov::WText<128>());
}

// An encrypted message cannot be read without the session's keys: nothing
// is guessed from it, but the session is named once, with what the
// operator can do about it.
tov::Reason ReasonOf(smb2::NoKeyReason why) {
  switch (why) {
    case smb2::NoKeyReason::NotDecrypted:
    case smb2::NoKeyReason::KerberosKeyFailed:
      return tov::Reason::NotDecrypted;
    case smb2::NoKeyReason::TooLarge:
      return tov::Reason::EncryptedTooLarge;
    case smb2::NoKeyReason::Compressed:
      return tov::Reason::Compressed;
    default:
      return tov::Reason::Encrypted;
  }
}

// Why a session's messages are not read, and how the agent can be given
// what reads them.
const char* WhyUnread(smb2::NoKeyReason why) {
  switch (why) {
    case smb2::NoKeyReason::NoHashes:
      return "no NtHashes file is set. To read it, give the agent the NT hashes of the server's local accounts: "
             "\"NtHashes=\" in section [Keys] (tovreplay: --nt-hashes), a file of the lines \"pdbedit -L -w\" prints, "
             "readable by its owner only; a Kerberos sign-in is read with the server's keytab: \"Keytab=\" in "
             "section [Keys] (tovreplay: --keytab)";
    case smb2::NoKeyReason::SignInNotSeen:
      return "its sign-in was not captured (it began before the capture), and its keys come only from the sign-in. "
             "It is read from the client's next sign-in";
    case smb2::NoKeyReason::NotNtlmV2:
      return "it signed in neither with NTLMv2 nor with Kerberos (NTLMv1, or another mechanism): no key the "
             "server holds gives its key, which stays with the client and the server (or the domain controller)";
    case smb2::NoKeyReason::UserNotListed:
      return "its user is not in the NtHashes file. To read it, add the user's line (\"pdbedit -L -w\") to the file";
    case smb2::NoKeyReason::DomainAccount:
      return "it signed in with NTLM as a domain account: its key stays with the domain controller and cannot be "
             "given. Its sessions are read when it signs in with Kerberos and the agent has the server's keytab";
    case smb2::NoKeyReason::NoKeytab:
      return "it signed in with Kerberos and no Keytab file is set. To read it, give the agent the server's keytab: "
             "\"Keytab=\" in section [Keys] (tovreplay: --keytab), as \"net ads keytab create\" writes it, readable "
             "by its owner only";
    case smb2::NoKeyReason::TicketKeyNotInKeytab:
      return "its Kerberos ticket is for a principal or key version that is not in the Keytab file. To read it, "
             "write the keytab again (\"net ads keytab create\") after the server's password changed";
    case smb2::NoKeyReason::TicketNotOpened:
      return "the key in the Keytab file did not open its Kerberos ticket: the keytab is not the server's current "
             "one. To read it, write the keytab again (\"net ads keytab create\")";
    case smb2::NoKeyReason::KerberosKeyFailed:
      return "the key its Kerberos sign-in gave did not decrypt it: the message was damaged or forged";
    case smb2::NoKeyReason::ApRepNotSeen:
      return "the server's answer to its Kerberos sign-in, which gives the session's key, was not captured or not "
             "read. It is read from the client's next sign-in";
    case smb2::NoKeyReason::NotDecrypted:
      return "the key made from the NtHashes file did not decrypt it: the user's hash in the file is not the current "
             "one. To read it, write the file again from \"pdbedit -L -w\"";
    case smb2::NoKeyReason::Compressed:
      return "it carries compressed messages, which the agent does not read. To read it, turn SMB compression off "
             "for the share or the server";
    case smb2::NoKeyReason::TooLarge:
      break;
  }
  return "";
}

FrameOutcome EncryptedMessage(const smb2::Encrypted& message, const PacketInfo& pkt, RunState& run) {
  run.NotActedOn.Count(ReasonOf(message.why));
  const auto session_id = message.session_id;
  // A message too large to keep is READ or WRITE data, which the agent does
  // not act on anyway: counted, never said.
  if (!session_id || message.why == smb2::NoKeyReason::TooLarge ||
      run.EncryptedSessionsNamed.size() >= kMaxEncryptedSessionsNamed ||
      !run.EncryptedSessionsNamed.insert(*session_id).second) {
    return FrameOutcome::Transform;
  }
  const auto user = SessionUser(*session_id, pkt, run);
  TOV_ERR_LOG(Warn, "TOV_HandleMessage",
              "Session %llu of client %s port %s (user %s) is encrypted: its share connections and file accesses "
              "are not visible and are not logged: %s.\n",
              static_cast<unsigned long long>(*session_id), tov::U8(pkt.ClientIp).c_str(), tov::U8(pkt.ClientPort).c_str(),
              user.c_str()[0] == '\0' ? "not known" : user.c_str(), WhyUnread(message.why));
  return FrameOutcome::Transform;
}

}  // namespace

namespace {

FrameOutcome HandleMessage(const smb2::Message& message, RunState& run, const smb2::Answer* answer) {
  TraceMessageLines(message.meta);
  PacketInfo pkt = PacketOf(message.meta);
  run.AccessEntries.Touch(pkt.ClientIp.view(), pkt.ClientPort.view(), CaptureMicros(pkt));
  if (answer != nullptr) pkt.Answer = *answer;
  TraceEndpointTexts(pkt);
  if (std::holds_alternative<smb2::Smb1>(message.body)) {
    // Named like an SMB1 request in both directions: a server still
    // answering in SMB1 is worth seeing, since none of its traffic can be
    // tracked.
    TOV_TRACE(4, "%s SMB1\n", DirectionMark(pkt.Direction));
    run.NotActedOn.Count(tov::Reason::Smb1);
    return FrameOutcome::Smb1;
  }
  if (const auto* encrypted = std::get_if<smb2::Encrypted>(&message.body)) {
    return EncryptedMessage(*encrypted, pkt, run);
  }
  if (const auto* bad = std::get_if<smb2::Malformed>(&message.body); bad != nullptr && !bad->header_read) {
    return FrameOutcome::TooShort;
  }
  pkt.Header = message.header;
  run.ConnectionSessions.See(message);
  return message.FromServer() ? ServerToClient(pkt, message, run) : ClientToServer(pkt, message, run);
}

}  // namespace

// A message is counted under the first reason that stopped it.
FrameOutcome DispatchMessage(const smb2::Message& message, RunState& run, const smb2::Answer* answer) {
  const FrameOutcome outcome = HandleMessage(message, run, answer);
  if (outcome == FrameOutcome::NoSession) {
    run.NotActedOn.Count(tov::Reason::NoSession);
  } else if (outcome == FrameOutcome::SessionNotOnConnection) {
    run.NotActedOn.Count(tov::Reason::SessionNotOnConnection);
  } else if (const auto* bad = std::get_if<smb2::Malformed>(&message.body)) {
    run.NotActedOn.Count(bad->error == smb2::DecodeError::Invalid ? tov::Reason::InvalidMessage
                                                                  : tov::Reason::TruncatedMessage);
  }
  return outcome;
}

// A client that goes away without TREE_DISCONNECT or LOGOFF (a sleep, a
// reboot, the server's deadtime) would otherwise leave its trees in the
// table for good.
void ConnectionClosed(const tov::ConnectionEnd& end, RunState& run) {
  ++run.ConnectionsClosed;
  run.ConnectionSessions.Forget(tov::ConnectionOf(end.meta));
  const PacketInfo pkt = PacketOf(end.meta);
  run.AccessEntries.ZeroOfConnection(pkt.ClientIp.view(), pkt.ClientPort.view());
  run.PipeTrees.ForgetConnection(pkt.ClientIp.view(), pkt.ClientPort.view());
}

bool NeedsSession(const smb2::Message& message) {
  if (message.FromServer() || std::holds_alternative<smb2::Smb1>(message.body) ||
      std::holds_alternative<smb2::Encrypted>(message.body)) {
    return false;
  }
  const std::uint16_t command = message.header.Command;
  return command == tov::kSmb2TreeConnect || smb2::NamesFile(command);
}

}  // namespace tov
