// One SMB message as the capture hands it on: where and when it was seen and
// the bytes the handlers read. The bytes belong to the capture side (never to
// libpcap's buffer) and stay valid only during the sink's call; whoever keeps
// a message copies it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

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
  std::int64_t sec = 0;
  std::int32_t usec = 0;
  std::uint32_t frame_len = 0;  // that frame's length on the wire
  TOV_Direction direction = TOV_Direction::ClientToServer;
  std::array<std::uint8_t, 4> server_ip{};  // network byte order
  std::array<std::uint8_t, 4> client_ip{};
  std::uint16_t server_port = 0;
  std::uint16_t client_port = 0;
  MessageProtocol protocol = MessageProtocol::Smb2;
  // The message's length as framed on the wire (the NetBIOS length, or for a
  // compound member the distance to the next member); bytes.size() may be
  // less, since payload past what the handlers read is never kept.
  std::uint32_t message_len = 0;
  // Set on the way into the decision queue when the message asked the
  // server's session view for a refresh: its decision waits for that one.
  bool refresh_asked = false;
};

struct Smb2Message {
  MessageMeta meta;
  // From the protocol id on: for Smb2 the 64-byte header and its body.
  std::span<const std::uint8_t> bytes;
};

// Receives every message the capture finds, in capture order.
class MessageSink {
 public:
  virtual void OnMessage(const Smb2Message& message) = 0;

 protected:
  ~MessageSink() = default;
};

}  // namespace tov
