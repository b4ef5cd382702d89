// One SMB message as the capture hands it on: where and when it was seen and
// the bytes the handlers read. The bytes belong to the capture side (never to
// libpcap's buffer) and stay valid only during the sink's call; whoever keeps
// a message copies it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/address_text.h"
#include "common/capture_time.h"
#include "common/direction.h"

namespace tov {

enum class MessageProtocol : std::uint8_t {
  Smb2,       // 0xFE 'SMB': one member of a (possibly compounded) SMB2 message
  Smb1,       // 0xFF 'SMB'
  Transform,  // 0xFD 'SMB': an encrypted SMB3 message, unreadable here
};

struct MessageMeta {
  // Capture time of the frame that completed the message, microseconds
  // already carried into seconds.
  CaptureTime time;
  std::uint32_t frame_len = 0;  // that frame's length on the wire
  Direction direction = Direction::ClientToServer;
  IpAddress server_ip;
  IpAddress client_ip;
  std::uint16_t server_port = 0;
  std::uint16_t client_port = 0;
  MessageProtocol protocol = MessageProtocol::Smb2;
  // The message's length as framed on the wire (the NetBIOS length, or for a
  // compound member the distance to the next member); bytes.size() may be
  // less, since payload past what the handlers read is never kept.
  std::uint32_t message_len = 0;
};

// A TCP connection as the capture names it: its two endpoints.
struct Connection {
  IpAddress server_ip;
  IpAddress client_ip;
  std::uint16_t server_port = 0;
  std::uint16_t client_port = 0;
  bool operator==(const Connection&) const = default;
};

inline Connection ConnectionOf(const MessageMeta& meta) {
  return {meta.server_ip, meta.client_ip, meta.server_port, meta.client_port};
}

struct ConnectionHash {
  // An IPv4 address folds in as its four bytes; an IPv6 one, too long for
  // that, as its hash.
  static std::uint64_t Fold(const IpAddress& a) {
    if (a.v6()) return a.Hash();
    std::uint64_t folded = 0;
    for (const std::uint8_t b : a.bytes()) folded = folded << 8 | b;
    return folded;
  }
  std::size_t operator()(const Connection& c) const {
    const std::uint64_t key = Fold(c.client_ip) << 16 | c.client_port;
    const std::uint64_t server = std::uint64_t{c.server_port} << 32 ^ Fold(c.server_ip);
    // Client ports vary most; the multiplier spreads them over every bit.
    return static_cast<std::size_t>((key ^ server << 7) * 0x9E3779B97F4A7C15ull >> 16);
  }
};

struct FramedMessage {
  MessageMeta meta;
  // From the protocol id on: for Smb2 the 64-byte header and its body.
  std::span<const std::uint8_t> bytes;
};

// Why the follower stopped following a connection.
enum class ConnectionEndReason : std::uint8_t { Fin, Reset, Idle, Evicted };

// A followed connection is gone: nothing more of it will be handed on.
struct ConnectionEnd {
  MessageMeta meta;  // its endpoints, and the time of the frame that ended it
  ConnectionEndReason reason = ConnectionEndReason::Fin;
};

// Receives every message the capture finds, and the end of every connection
// they came on, in capture order.
class MessageSink {
 public:
  virtual void OnMessage(const FramedMessage& message) = 0;
  virtual void OnConnectionEnd(const ConnectionEnd& end) = 0;

 protected:
  ~MessageSink() = default;
};

}  // namespace tov
