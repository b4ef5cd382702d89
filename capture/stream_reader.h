// What the stream follower hands each direction of a followed connection
// to: a reader of the protocol's messages in the ordered bytes. The follower
// knows TCP only; the protocol's framing lives with the protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "capture/message.h"
#include "common/direction.h"

namespace tov {

// What the readers of one stream follower share: the buffer a message is
// put together in when it lies within one segment, the spare buffers of
// messages split over segments, and the bound on the bytes held at once.
class FramerBuffers {
 public:
  FramerBuffers(std::size_t max_message_keep, std::size_t max_held_bytes);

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

// What a reader hands on and counts.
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

class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // The next bytes of the stream, in order.
  virtual void Consume(std::span<const std::uint8_t> data, FramerBuffers& buffers, FramerOutput& out) = 0;
  // Bytes were lost before the next ones: the message in progress is given
  // up and the stream searched for the next message start.
  virtual void Resync(FramerBuffers& buffers) = 0;
  // Gives the held buffer back (the connection ends).
  virtual void Release(FramerBuffers& buffers) = 0;
};

// How a follower makes its readers.
struct StreamReaders {
  // `synced`: the stream is read from its first byte (the connection was
  // seen from its handshake); otherwise it is searched for a message start.
  std::unique_ptr<StreamReader> (*make)(Direction direction, bool synced) = nullptr;
  // The most a reader keeps of one message: the scratch buffer's size, and
  // the bound on a stream's segments held out of order.
  std::size_t max_message_keep = 0;
  // Whether a segment of a stream not yet followed can begin a message:
  // what a join in the middle of a connection waits for.
  bool (*opens_message)(std::span<const std::uint8_t> segment, Direction direction) = nullptr;
};

}  // namespace tov
