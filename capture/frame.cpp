// One captured frame: the Ethernet, IPv4, TCP and NetBIOS framing down to the
// SMB2 header, the direction, the client's session and the hand-over to the
// command handlers. A frame the program does not act on costs no allocation
// and no system call below trace level 5.
#include <algorithm>
#include <charconv>
#include <ctime>
#include <span>

#include "capture/capture.h"
#include "capture/smb2_header.h"
#include "logs/logs.h"
#include "platform/clock.h"
#include "server/session.h"
#include "tracking/tracking.h"

namespace {

using tov::ByteReader;

constexpr std::size_t kEthernetSize = 14;
constexpr std::size_t kNetbiosSize = 4;
constexpr std::size_t kMinHeaderBytes = 20;  // IHL and TCP data offset of 5 words

// RFC 791: the addresses; RFC 793: the ports and the data offset.
constexpr std::size_t kIpSourceAt = 12;
constexpr std::size_t kIpDestinationAt = 16;
constexpr std::size_t kTcpDataOffsetAt = 12;

using Address = std::span<const std::uint8_t, 4>;

struct Endpoints {
  Address source;
  Address destination;
  std::uint16_t source_port;
  std::uint16_t destination_port;
};

// The level-5 time and length lines of every frame, from the capture header.
void TraceFrameTime(const pcap_pkthdr& header) {
  if (!TraceOn(5)) return;
  std::tm tm{};
  char clock[16] = "";
  if (tov::platform::LocalCalendar(header.ts.tv_sec, tm)) std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
  ConsolePrint("TIME  : %s,%.6d\n", clock, static_cast<int>(header.ts.tv_usec));
  ConsolePrint("LEN   : %u\n", header.len);
}

void TraceEndpoints(const Endpoints& e) {
  TOV_CONSOLE_TRACE(5, "<<<< IPADDR: %d.%d.%d.%d.%d -> %d.%d.%d.%d.%d >>>>\n", e.source[0], e.source[1], e.source[2],
                    e.source[3], e.source_port, e.destination[0], e.destination[1], e.destination[2],
                    e.destination[3], e.destination_port);
}

bool SameAddress(Address a, const std::uint8_t SelectAddress[4]) { return std::equal(a.begin(), a.end(), SelectAddress); }

void AssignAscii(tov::WText<128>& out, const char* begin, const char* end) {
  char16_t wide[16];
  const auto n = static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - begin, std::size(wide)));
  std::copy_n(begin, n, wide);
  out.assign(std::u16string_view(wide, n));
}

void WriteAddress(tov::WText<128>& out, Address a) {
  char text[16];
  char* at = text;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) *at++ = '.';
    at = std::to_chars(at, text + sizeof text, a[i]).ptr;
  }
  AssignAscii(out, text, at);
}

void WritePort(tov::WText<128>& out, std::uint16_t port) {
  char text[8];
  AssignAscii(out, text, std::to_chars(text, text + sizeof text, port).ptr);
}

void WriteEndpointTexts(TOV_PacketInfo_ST& pkt, const Endpoints& e) {
  const bool from_server = pkt.Direction == TOV_Direction::ServerToClient;
  WriteAddress(pkt.SV_IP, from_server ? e.source : e.destination);
  WritePort(pkt.SV_Port, from_server ? e.source_port : e.destination_port);
  WriteAddress(pkt.CL_IP, from_server ? e.destination : e.source);
  WritePort(pkt.CL_Port, from_server ? e.destination_port : e.source_port);
}

void FillTimeText(TOV_PacketInfo_ST& pkt) {
  std::tm tm{};
  char text[64] = "";
  if (tov::platform::LocalCalendar(pkt.PacketTime, tm)) std::strftime(text, sizeof text, "%Y%m%d %H:%M:%S", &tm);
  pkt.TimeText.assign_utf8(text);
}

// A fresh session snapshot for this frame, and the client's row in it.
bool FindSession(TOV_PacketInfo_ST& pkt, TOV_RunState& run) {
  const std::int32_t rows = TOV_SMB_SessionGet(*run.Source, tov::CaptureTime{pkt.PacketTime, pkt.PacketUsec},
                                               run.TOV_SmbSession.get(), run.SessionSetupCnt);
  pkt.SessionIndex = TOV_SMB_SessionFind(run.TOV_SmbSession.get(), rows, pkt.CL_IP.view(), pkt.Header.SessionId);
  if (pkt.SessionIndex >= 0) return true;
  TOV_TRACE(4, "<< TOV_SMB_SessionGet Data Not Find\n");
  return false;
}

void TraceEndpointTexts(const TOV_PacketInfo_ST& pkt) {
  TOV_CONSOLE_TRACE(5, "%s CL_IP_Port:%s.%s  SV_IP_Port:%s.%s\n", DirectionMark(pkt.Direction),
                    tov::U8(pkt.CL_IP).c_str(), tov::U8(pkt.CL_Port).c_str(), tov::U8(pkt.SV_IP).c_str(),
                    tov::U8(pkt.SV_Port).c_str());
}

FrameOutcome DispatchResponse(const TOV_PacketInfo_ST& pkt, TOV_RunState& run) {
  switch (pkt.Header.Command) {
    case tov::SMB2_TREE_CONNECT:
      if (pkt.RemainLen < 12) break;
      TOV_TreeConnectResponse(pkt, run);
      return FrameOutcome::TreeConnectResponse;
    case tov::SMB2_SESSION_SETUP:
      TOV_CONSOLE_TRACE(5, "SMB CMD:NONE\n\n");
      TOV_TRACE(3, ">> SESSION_SETUP_RESPONSE----START END----\n");
      return FrameOutcome::SessionSetupTrace;
    case tov::SMB2_CREATE:
      if (pkt.RemainLen < 80) break;
      TOV_TRACE(4, ">> SMB2_CTRATE_RESPONS ---- START END ----\n");
      return FrameOutcome::CreateResponseTrace;
    default:
      break;
  }
  return FrameOutcome::NoHandler;
}

FrameOutcome DispatchRequest(const TOV_PacketInfo_ST& pkt, TOV_RunState& run) {
  switch (pkt.Header.Command) {
    case tov::SMB2_TREE_CONNECT:
      if (pkt.RemainLen < 8) break;
      TOV_TreeConnectRequest(pkt, run);
      return FrameOutcome::TreeConnectRequest;
    case tov::SMB2_CREATE:
    case tov::SMB2_SET_INFO:
      TOV_CreateSetInfoRequest(pkt, run);
      return FrameOutcome::CreateSetInfoRequest;
    case tov::SMB2_SESSION_SETUP:
      TOV_TRACE(4, "<< SMB2_SESSION_SETUP ---- START END ----\n");
      return FrameOutcome::SessionSetupTrace;
    case tov::SMB2_TREE_DISCONNECT:
      TOV_TreeDisconnectRequest(pkt, run);
      return FrameOutcome::TreeDisconnectRequest;
    case tov::SMB2_LOGOFF:
      TOV_LogoffRequest(pkt, run);
      return FrameOutcome::LogoffRequest;
    default:
      break;
  }
  return FrameOutcome::NoHandler;
}

// Server to client: the session is looked up before the header is traced.
FrameOutcome ServerToClient(TOV_PacketInfo_ST& pkt, const ByteReader& header, TOV_RunState& run) {
  switch (tov::Smb2ProtocolOf(header)) {
    case tov::Smb2Protocol::Smb2:
      break;
    case tov::Smb2Protocol::Smb1:
      // Named like an SMB1 request: a server still answering in SMB1 is
      // worth seeing, since none of its traffic can be tracked.
      TOV_TRACE(4, ">> SMB1\n");
      return FrameOutcome::Smb1;
    case tov::Smb2Protocol::Other:
      return FrameOutcome::NotSmb2;
  }
  TOV_TRACE(4, "==== SMB Packet Send ====\n");
  if (!FindSession(pkt, run)) return FrameOutcome::NoSession;
  FillTimeText(pkt);
  tov::Smb2HeaderTraceResponse(pkt);
  return DispatchResponse(pkt, run);
}

// Client to server: the header is traced even for a client without a session.
FrameOutcome ClientToServer(TOV_PacketInfo_ST& pkt, const ByteReader& header, TOV_RunState& run) {
  switch (tov::Smb2ProtocolOf(header)) {
    case tov::Smb2Protocol::Smb2:
      break;
    case tov::Smb2Protocol::Smb1:
      TOV_TRACE(4, "<< SMB1\n");
      return FrameOutcome::Smb1;
    case tov::Smb2Protocol::Other:
      return FrameOutcome::NotSmb2;
  }
  TOV_TRACE(4, "==== SMB Packet Recv ====\n");
  FillTimeText(pkt);
  tov::Smb2HeaderTraceRequest(pkt);
  if (!FindSession(pkt, run)) return FrameOutcome::NoSession;
  return DispatchRequest(pkt, run);
}

}  // namespace

FrameOutcome TOV_HandleFrame(const pcap_pkthdr& header, const std::uint8_t* bytes,
                             const std::uint8_t SelectAddress[4], TOV_RunState& run) {
  const std::span<const std::uint8_t> captured(bytes, header.caplen);
  const ByteReader frame(captured);
  TraceFrameTime(header);

  // The level-5 address line needs the addresses and both ports; a frame
  // too short for them shows its time and length lines only.
  const ByteReader ip = frame.from(kEthernetSize);
  const auto version_ihl = ip.u8(0);
  if (!version_ihl) return FrameOutcome::NoEndpoints;
  const std::size_t ip_size = (*version_ihl & 0x0F) * 4u;
  if (ip_size < kMinHeaderBytes) return FrameOutcome::BadHeaderLength;
  const ByteReader tcp = ip.from(ip_size);
  const auto source = ip.bytes(kIpSourceAt, 4);
  const auto destination = ip.bytes(kIpDestinationAt, 4);
  const auto source_port = tcp.be16(0);
  const auto destination_port = tcp.be16(2);
  if (!source || !destination || !source_port || !destination_port) return FrameOutcome::NoEndpoints;
  const Endpoints endpoints{Address(source->data(), 4), Address(destination->data(), 4), *source_port,
                            *destination_port};
  TraceEndpoints(endpoints);

  const auto data_offset = tcp.u8(kTcpDataOffsetAt);
  if (!data_offset) return FrameOutcome::TooShort;
  const std::size_t tcp_size = (*data_offset >> 4) * 4u;
  if (tcp_size < kMinHeaderBytes) return FrameOutcome::BadHeaderLength;
  const std::size_t header_offset = kEthernetSize + ip_size + tcp_size + kNetbiosSize;
  if (captured.size() < header_offset + tov::kSmb2HeaderSize) return FrameOutcome::TooShort;

  TOV_PacketInfo_ST pkt{};
  if (SameAddress(endpoints.source, SelectAddress)) {
    pkt.Direction = TOV_Direction::ServerToClient;
  } else if (SameAddress(endpoints.destination, SelectAddress)) {
    pkt.Direction = TOV_Direction::ClientToServer;
  } else {
    return FrameOutcome::NeitherDirection;
  }
  pkt.PacketData = captured;
  pkt.CaptureLen = header.caplen;
  pkt.PacketLen = header.len;
  pkt.PacketTime = header.ts.tv_sec;
  pkt.PacketUsec = static_cast<std::int32_t>(header.ts.tv_usec);
  pkt.HeaderOffset = static_cast<std::uint32_t>(header_offset);
  pkt.BodyOffset = pkt.HeaderOffset + tov::kSmb2HeaderSize;
  pkt.RemainLen = pkt.CaptureLen - pkt.BodyOffset;
  WriteEndpointTexts(pkt, endpoints);
  TraceEndpointTexts(pkt);

  const ByteReader smb2 = frame.from(header_offset);
  if (const auto h = tov::Smb2HeaderRead(smb2)) pkt.Header = *h;
  return pkt.Direction == TOV_Direction::ServerToClient ? ServerToClient(pkt, smb2, run)
                                                        : ClientToServer(pkt, smb2, run);
}
