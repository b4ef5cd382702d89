// One direction of a TCP connection read as a stream of NetBIOS session
// messages ([MS-SMB2] 2.1: a 4-byte header, type 0 and a 24-bit length),
// each holding an SMB2 message (possibly a compound chain), an SMB1 message
// or an SMB3 transform message. Only the bytes the handlers read are kept;
// the rest of a message is passed over by its length.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "capture/smb2_message.h"
#include "common/direction.h"

namespace tov {

// Requests that carry names (CREATE, SET_INFO, TREE_CONNECT, SESSION_SETUP)
// keep their whole message up to this size: a path may be 32,767 UTF-16
// units long, plus the fixed part of the request.
constexpr std::size_t kNamedRequestKeep = 64 * 1024 + 256;
// Every other message keeps its header and this much of its body.
constexpr std::size_t kOtherMessageKeep = 64 + 4 * 1024;

// What the framers of one stream follower share: the buffer a message is
// put together in when it lies within one segment, the spare buffers of
// messages split over segments, and the bound on the bytes held at once.
class FramerBuffers {
 public:
  explicit FramerBuffers(std::size_t max_held_bytes);

  std::span<std::uint8_t> Scratch(std::size_t n) { return {scratch_.data(), n}; }
  // An empty buffer able to hold `capacity` bytes; false when that would
  // pass the bound.
  [[nodiscard]] bool Take(std::vector<std::uint8_t>& out, std::size_t capacity);
  void Give(std::vector<std::uint8_t>& buffer);
  // Bytes held outside the scratch buffer by anything that asked (messages
  // in pieces, out-of-order segments).
  [[nodiscard]] bool Reserve(std::size_t n);
  void Unreserve(std::size_t n) { held_bytes_ -= n; }
  std::size_t held_bytes() const { return held_bytes_; }

 private:
  std::vector<std::uint8_t> scratch_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t held_bytes_ = 0;
  std::size_t max_held_bytes_;
};

// What a framer hands on and counts.
class FramerOutput {
 public:
  // One message (a compound member on its own): the bytes kept of it and
  // its length on the wire.
  virtual void Member(std::span<const std::uint8_t> bytes, std::uint32_t wire_len, MessageProtocol protocol) = 0;
  // The framing did not hold (a length or protocol id that cannot be): the
  // stream is searched for the next message start.
  virtual void FramingLost() = 0;
  // A message passed over because the bound on held bytes was reached.
  virtual void DroppedForMemory() = 0;

 protected:
  ~FramerOutput() = default;
};

class MessageFramer {
 public:
  // `synced`: the stream is read from its first byte (the connection was
  // seen from its handshake); otherwise it is searched for a message start.
  MessageFramer(TOV_Direction direction, bool synced);

  // The next bytes of the stream, in order.
  void Consume(std::span<const std::uint8_t> data, FramerBuffers& buffers, FramerOutput& out);
  // Bytes were lost before the next ones: the message in progress is given
  // up and the stream searched for the next message start.
  void Resync(FramerBuffers& buffers);
  // Gives the held buffer back (the connection ends).
  void Release(FramerBuffers& buffers);

 private:
  enum class Phase : std::uint8_t { Hunt, NetbiosHeader, MemberStart, MemberCollect, Skip };

  std::span<const std::uint8_t> Hunt(std::span<const std::uint8_t> data);
  std::span<const std::uint8_t> TakeNetbiosHeader(std::span<const std::uint8_t> data, FramerOutput& out);
  std::span<const std::uint8_t> StartMember(std::span<const std::uint8_t> data, FramerBuffers& buffers,
                                            FramerOutput& out);
  std::span<const std::uint8_t> CollectMember(std::span<const std::uint8_t> data, FramerBuffers& buffers,
                                              FramerOutput& out);
  std::span<const std::uint8_t> SkipBytes(std::span<const std::uint8_t> data);
  // Member length and bytes kept, from the first bytes of a member; false
  // when they cannot start a member here.
  bool Measure(std::span<const std::uint8_t> head);
  std::size_t HeadNeeded() const;
  void Emit(std::span<std::uint8_t> bytes, FramerOutput& out);
  void AfterMember();
  void LoseFraming(FramerBuffers& buffers, FramerOutput& out);

  TOV_Direction direction_;
  Phase phase_;
  std::array<std::uint8_t, 4> netbios_{};
  std::uint8_t netbios_have_ = 0;
  std::uint32_t netbios_left_ = 0;  // bytes of the session message not yet taken
  std::uint32_t skip_left_ = 0;
  bool more_members_ = false;
  bool first_member_ = true;
  // The member in progress.
  MessageProtocol protocol_ = MessageProtocol::Smb2;
  std::uint32_t member_len_ = 0;
  std::uint32_t keep_ = 0;  // 0 until the member's head has been read
  std::array<std::uint8_t, 64> head_{};
  std::size_t head_have_ = 0;
  std::vector<std::uint8_t> held_;
  bool holding_ = false;
  // The identifiers of the member before, for related operations.
  std::uint64_t previous_session_ = 0;
  std::uint32_t previous_tree_ = 0;
};

}  // namespace tov
