#include "capture/tcp_stream.h"

#include <algorithm>
#include <optional>

#include "logs/logs.h"

namespace tov {
namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint16_t kSmbDirectPort = 445;
constexpr std::uint16_t kNetbiosSessionPort = 139;
constexpr std::int64_t kMicrosPerSecond = 1000000;
// 9999-12-31 23:59:59 UTC: the last second the calendar texts can show
// with a four-digit year.
constexpr std::int64_t kLastCalendarSecond = 253402300799;
constexpr std::size_t kMaxPendingSegments = 8;
constexpr std::int64_t kSweepEverySec = 1;
// Client openings held at once, and the bytes kept of each: enough for the
// requests a client sends before the server's first answer.
constexpr std::size_t kMaxOpenings = 16;
constexpr std::size_t kOpeningBytes = 16 * 1024;

bool IsSmbPort(std::uint16_t port) { return port == kSmbDirectPort || port == kNetbiosSessionPort; }

// Sequence numbers compare within half the number space ([RFC 9293] 3.4).
std::int32_t SeqDistance(std::uint32_t from, std::uint32_t to) { return static_cast<std::int32_t>(to - from); }

// All link-local addresses of one adapter share its scope (RFC 4007 6).
std::uint32_t LinkScopeOf(const std::vector<IpAddress>& servers) {
  const auto it = std::find_if(servers.begin(), servers.end(), [](const IpAddress& a) { return a.link_local(); });
  return it == servers.end() ? 0 : it->scope();
}

// The frame's time with its microseconds carried into seconds; nothing when
// it lies outside what the calendar functions take.
std::optional<CaptureTime> CaptureTimeOf(const timeval& ts) {
  const std::int64_t sec = ts.tv_sec;
  const std::int64_t usec = ts.tv_usec;
  if (sec < 0 || sec > kLastCalendarSecond || usec < 0) return std::nullopt;
  const std::int64_t carried = sec + usec / kMicrosPerSecond;
  if (carried > kLastCalendarSecond) return std::nullopt;
  return CaptureTime{carried, static_cast<std::int32_t>(usec % kMicrosPerSecond)};
}

}  // namespace

StreamFollower::StreamFollower(const FollowerSettings& settings, const StreamReaders& readers)
    : settings_(settings),
      readers_(readers),
      buffers_(readers.max_message_keep, settings.max_held_bytes),
      link_scope_(LinkScopeOf(settings.servers)),
      openings_(kMaxOpenings) {
  settings_.max_connections = std::max<std::size_t>(settings_.max_connections, 1);
  for (Opening& o : openings_) o.bytes.reserve(kOpeningBytes);
}

StreamFollower::~StreamFollower() {
  while (!lru_.empty()) Forget(lru_.begin());
}

void StreamFollower::Reset() {
  while (!lru_.empty()) Forget(lru_.begin());
  fragments_.Clear();
  for (Opening& o : openings_) o.held = false;
  counters_ = {};
  last_sweep_ = 0;
}

void StreamFollower::Feed(const pcap_pkthdr& header, const std::uint8_t* bytes, MessageSink& sink) {
  ++counters_.frames;
  const auto clock = CaptureTimeOf(header.ts);
  if (!clock) {
    Count(Reason::MalformedFrame);
    TOV_TRACE(4, "Frame refused: capture time %lld s %lld us is out of range\n", static_cast<long long>(header.ts.tv_sec),
              static_cast<long long>(header.ts.tv_usec));
    return;
  }
  IpPacket ip;
  switch (DecodeFrameIp(settings_.link, ByteReader({bytes, header.caplen}), ip)) {
    case DecodeResult::Ok:
      break;
    case DecodeResult::NotIp:
      return;
    case DecodeResult::Malformed:
      Count(Reason::MalformedFrame);
      return;
  }
  // Frames carry no scope: a link-local address on the wire is on the
  // adapter's link.
  const IpAddress source = ip.source.WithScope(link_scope_);
  const IpAddress destination = ip.destination.WithScope(link_scope_);
  const bool source_is_server = IsServer(source);
  const bool destination_is_server = IsServer(destination);
  if ((!source_is_server && !destination_is_server) || ip.protocol != kTcp) return;

  std::span<const std::uint8_t> payload = ip.payload;
  std::uint32_t payload_len = ip.payload_len;
  if (ip.fragment()) {
    // A fragment past the first holds no TCP header: only the whole
    // datagram is read as TCP.
    switch (fragments_.Add(ip, clock->sec, payload)) {
      case IpReassembly::Result::Incomplete:
        return;
      case IpReassembly::Result::Malformed:
        Count(Reason::MalformedFrame);
        return;
      case IpReassembly::Result::Complete:
        payload_len = static_cast<std::uint32_t>(payload.size());
        break;
    }
  }
  TcpSegment seg;
  if (DecodeTcp(payload, payload_len, seg) != DecodeResult::Ok) {
    Count(Reason::MalformedFrame);
    return;
  }
  const auto from_server = FromServer(source_is_server, destination_is_server, seg);
  if (!from_server) return;
  const std::uint16_t server_port = *from_server ? seg.source_port : seg.destination_port;
  if (!IsSmbPort(server_port)) return;

  meta_.time = *clock;
  meta_.frame_len = header.len;
  meta_.direction = *from_server ? Direction::ServerToClient : Direction::ClientToServer;
  meta_.server_ip = *from_server ? source : destination;
  // The client as the wire names it, with no scope: so does the server's
  // session list.
  meta_.client_ip = *from_server ? ip.destination : ip.source;
  meta_.server_port = server_port;
  meta_.client_port = *from_server ? seg.destination_port : seg.source_port;
  sink_ = &sink;
  HandleSegment(seg, ConnectionOf(meta_), clock->sec);
  sink_ = nullptr;
}

// Between one of the server's addresses and another host, the server's
// address is the server's end. When both ends are the server's own (a
// client on the file server itself, on loopback or its own address), the
// end on an SMB port is the server; a segment with both ends on SMB ports
// has no client end to follow.
std::optional<bool> StreamFollower::FromServer(bool source_is_server, bool destination_is_server,
                                               const TcpSegment& seg) {
  if (!(source_is_server && destination_is_server)) return source_is_server;
  const bool source_smb = IsSmbPort(seg.source_port);
  const bool destination_smb = IsSmbPort(seg.destination_port);
  if (source_smb && destination_smb) {
    Count(Reason::BothEndsSmbPorts);
    return std::nullopt;
  }
  return source_smb;
}

bool StreamFollower::IsServer(const IpAddress& address) const {
  return std::find(settings_.servers.begin(), settings_.servers.end(), address) != settings_.servers.end();
}

void StreamFollower::HandleSegment(const TcpSegment& seg, const Key& key, std::int64_t now) {
  ExpireIdle(now);
  const bool from_server = meta_.direction == Direction::ServerToClient;
  const bool syn = (seg.flags & kTcpSyn) != 0;
  const bool syn_ack = syn && (seg.flags & kTcpAck) != 0;
  const auto found = index_.find(key);
  ConnectionList::iterator it = found != index_.end() ? found->second : lru_.end();
  // A new handshake on the same addresses and ports: a new connection.
  if (it != lru_.end() && from_server && syn_ack && it->server_isn != seg.seq) {
    Close(it, ConnectionEndReason::Reset);
    it = lru_.end();
  }
  if (it == lru_.end()) {
    // Only the server's answer makes a connection: its SYN-ACK, or, on one
    // that began before the capture, data it sends or its acknowledgement
    // of the client's held opening.
    if (!from_server) {
      if (syn) {
        CountUnreadSynData(seg);
      } else {
        HoldOpening(key, seg);
      }
      return;
    }
    Opening* opening = FindOpening(key);
    const bool mid_stream = (seg.flags & (kTcpFin | kTcpRst | kTcpSyn)) == 0;
    const bool acks_opening = opening != nullptr && mid_stream && (seg.flags & kTcpAck) != 0 &&
                              SeqDistance(opening->seq, seg.ack) > 0 && SeqDistance(seg.ack, opening->end) >= 0;
    const bool joins = mid_stream && (seg.payload_len > 0 || acks_opening);
    if (!(syn_ack || joins)) return;
    it = Open(key, seg, now);
    if (acks_opening) DeliverOpening(*it, *opening);
    if (opening != nullptr && !acks_opening) Count(Reason::NotFollowed);
    if (opening != nullptr) opening->held = false;
  }
  ++counters_.smb_frames;
  Connection* c = &*it;
  c->last_seen = now;
  lru_.splice(lru_.begin(), lru_, it);

  if ((seg.flags & kTcpRst) != 0) {
    Close(it, ConnectionEndReason::Reset);
    return;
  }
  if (syn) {
    CountUnreadSynData(seg);
    return;
  }
  if (!from_server && !c->confirmed) {
    // The client's first words must acknowledge what the server sent, which
    // a blind forger cannot know.
    const HalfStream& server = c->from_server;
    const bool acks_server = (seg.flags & kTcpAck) != 0 && SeqDistance(c->server_isn + 1, seg.ack) >= 0 &&
                             SeqDistance(seg.ack, server.next_seq) >= 0;
    if (!acks_server) {
      if (seg.payload_len > 0) Count(Reason::NotFollowed);
      return;
    }
    c->confirmed = true;
  }
  Deliver(from_server ? c->from_server : c->from_client, seg.seq, seg.payload, seg.payload_len);
  if ((seg.flags & kTcpFin) != 0) Close(it, ConnectionEndReason::Fin);
}

// Payload on a SYN is never read: no client sends requests before the
// handshake ends, so only a forger's would be there.
void StreamFollower::CountUnreadSynData(const TcpSegment& seg) {
  if (seg.payload_len > 0) Count(Reason::NotFollowed);
}

StreamFollower::ConnectionList::iterator StreamFollower::Open(const Key& key, const TcpSegment& seg, std::int64_t now) {
  if (index_.size() >= settings_.max_connections) {
    Close(std::prev(lru_.end()), ConnectionEndReason::Evicted);
    Count(Reason::ConnectionEvicted);
  }
  const bool handshake = (seg.flags & kTcpSyn) != 0;
  lru_.emplace_front(key, meta_, readers_, handshake);
  Connection& c = lru_.front();
  c.last_seen = now;
  if (handshake) {
    c.server_isn = seg.seq;
    c.from_server.seq_known = true;
    c.from_server.next_seq = seg.seq + 1;
    c.from_client.seq_known = true;
    c.from_client.next_seq = seg.ack;
  } else {
    c.confirmed = true;
    ++counters_.joined;
  }
  index_.emplace(key, lru_.begin());
  ++counters_.connections;
  return lru_.begin();
}

// Tracking hears of every end, so that what the connection held can go
// with it.
void StreamFollower::Close(ConnectionList::iterator it, ConnectionEndReason reason) {
  if (sink_ != nullptr) {
    ConnectionEnd end{it->endpoints, reason};
    end.meta.time = meta_.time;
    sink_->OnConnectionEnd(end);
  }
  Forget(it);
}

void StreamFollower::Forget(ConnectionList::iterator it) {
  Release(it->from_client);
  Release(it->from_server);
  index_.erase(it->key);
  lru_.erase(it);
}

void StreamFollower::Release(HalfStream& half) {
  half.reader->Release(buffers_);
  buffers_.Unreserve(half.pending_bytes);
  half.pending.clear();
  half.pending_bytes = 0;
}

void StreamFollower::ExpireIdle(std::int64_t now) {
  if (now - last_sweep_ < kSweepEverySec && now >= last_sweep_) return;
  last_sweep_ = now;
  while (!lru_.empty() && now - lru_.back().last_seen >= settings_.idle_connection_sec) {
    Close(std::prev(lru_.end()), ConnectionEndReason::Idle);
    Count(Reason::ConnectionExpired);
  }
}

void StreamFollower::Deliver(HalfStream& half, std::uint32_t seq, std::span<const std::uint8_t> payload,
                             std::uint32_t wire_len) {
  if (wire_len == 0) return;
  if (!half.seq_known) {
    half.seq_known = true;
    half.next_seq = seq;
  }
  const std::int32_t ahead = SeqDistance(half.next_seq, seq);
  if (ahead > 0) {
    Hold(half, seq, payload, wire_len);
    return;
  }
  if (ahead < 0) {
    // Retransmitted, in whole or in part: only what follows on is new.
    const auto behind = static_cast<std::uint32_t>(-static_cast<std::int64_t>(ahead));
    if (behind >= wire_len) {
      Count(Reason::Retransmission);
      return;
    }
    payload = payload.subspan(std::min<std::size_t>(behind, payload.size()));
    wire_len -= behind;
  }
  Accept(half, payload, wire_len);
  DrainPending(half);
}

void StreamFollower::Accept(HalfStream& half, std::span<const std::uint8_t> payload, std::uint32_t wire_len) {
  half.reader->Consume(payload, buffers_, output_);
  half.next_seq += wire_len;
  if (payload.size() < wire_len) {
    // The capture cut the frame short: the rest of it is lost.
    Count(Reason::StreamGap);
    half.reader->Resync(buffers_);
  }
}

// A segment ahead of the stream waits for the ones before it, within
// bounds; past them the hole is taken as lost and the stream goes on from
// the earliest segment held.
void StreamFollower::Hold(HalfStream& half, std::uint32_t seq, std::span<const std::uint8_t> payload,
                          std::uint32_t wire_len) {
  Count(Reason::OutOfOrder);
  const bool fits = half.pending.size() < kMaxPendingSegments && payload.size() == wire_len &&
                    half.pending_bytes + wire_len <= readers_.max_message_keep;
  if (fits && buffers_.Reserve(wire_len)) {
    const auto at = std::find_if(half.pending.begin(), half.pending.end(),
                                 [&](const Pending& p) { return SeqDistance(seq, p.seq) > 0; });
    half.pending.insert(at, Pending{seq, std::vector<std::uint8_t>(payload.begin(), payload.end())});
    half.pending_bytes += wire_len;
    return;
  }
  Count(Reason::StreamGap);
  half.reader->Resync(buffers_);
  if (!half.pending.empty() && SeqDistance(half.pending.front().seq, seq) > 0) {
    half.next_seq = half.pending.front().seq;
    DrainPending(half);
    Deliver(half, seq, payload, wire_len);
    return;
  }
  half.next_seq = seq;
  Accept(half, payload, wire_len);
  DrainPending(half);
}

void StreamFollower::DrainPending(HalfStream& half) {
  while (!half.pending.empty() && SeqDistance(half.next_seq, half.pending.front().seq) <= 0) {
    Pending p = std::move(half.pending.front());
    half.pending.erase(half.pending.begin());
    const auto len = static_cast<std::uint32_t>(p.bytes.size());
    half.pending_bytes -= len;
    buffers_.Unreserve(len);
    const auto behind = static_cast<std::uint32_t>(SeqDistance(p.seq, half.next_seq));
    if (behind < len) Accept(half, std::span<const std::uint8_t>(p.bytes).subspan(behind), len - behind);
  }
}

// A segment that can begin a message starts an opening (in a free slot, or
// the oldest one's); the segments that follow on from it are added to it.
void StreamFollower::HoldOpening(const Key& key, const TcpSegment& seg) {
  if (seg.payload_len == 0) return;
  Opening* opening = FindOpening(key);
  if (opening == nullptr || opening->end != seg.seq) {
    if (readers_.opens_message == nullptr || !readers_.opens_message(seg.payload, Direction::ClientToServer)) {
      Count(Reason::NotFollowed);
      return;
    }
    if (opening == nullptr) {
      opening = &*std::min_element(openings_.begin(), openings_.end(), [](const Opening& a, const Opening& b) {
        return a.held != b.held ? !a.held : Micros(a.meta.time) < Micros(b.meta.time);
      });
    }
    // An opening given up unread, to another connection or to a new start
    // of its own, is a client's data never followed.
    if (opening->held) Count(Reason::NotFollowed);
    opening->held = true;
    opening->key = key;
    opening->meta = meta_;
    opening->seq = seg.seq;
    opening->end = seg.seq;
    opening->bytes.clear();
  }
  // What does not fit is lost, as a cut frame's rest is: delivered, the
  // opening then ends in a stream gap.
  const std::size_t room = kOpeningBytes - opening->bytes.size();
  if (opening->bytes.size() == opening->end - opening->seq) {
    const auto kept = seg.payload.first(std::min(seg.payload.size(), room));
    opening->bytes.insert(opening->bytes.end(), kept.begin(), kept.end());
  }
  opening->end += seg.payload_len;
}

StreamFollower::Opening* StreamFollower::FindOpening(const Key& key) {
  for (Opening& o : openings_) {
    if (o.held && o.key == key) return &o;
  }
  return nullptr;
}

// The opening goes first, as the client sent it before what the server
// answers; its messages carry the time of its first segment.
void StreamFollower::DeliverOpening(Connection& c, Opening& opening) {
  const MessageMeta current = meta_;
  meta_ = opening.meta;
  Deliver(c.from_client, opening.seq, opening.bytes, opening.end - opening.seq);
  meta_ = current;
}

void StreamFollower::Output::Member(std::span<const std::uint8_t> bytes, std::uint32_t wire_len,
                                    MessageProtocol protocol) {
  FollowerCounters& c = follower_.counters_;
  ++c.messages;
  FramedMessage message{follower_.meta_, bytes};
  message.meta.protocol = protocol;
  message.meta.message_len = wire_len;
  if (follower_.sink_ != nullptr) follower_.sink_->OnMessage(message);
}

}  // namespace tov
