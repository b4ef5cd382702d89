// libFuzzer target over the SMB framer and the decoding of every message
// it frames. One input is the byte stream of one direction of a connection,
// after a first byte: bit 0 says it is the server's (else the client's),
// bit 1 that it is read from its first byte (else searched for a message
// start), and the other 6 bits how the stream arrives: in pieces of that
// many times 23 bytes, or whole for 0.
#include <cstdint>
#include <span>
#include <vector>

#include "smb2/message.h"
#include "smb2/message_framer.h"

namespace {

constexpr std::size_t kPieceUnit = 23;
constexpr std::size_t kMaxHeldBytes = 1u << 20;

// Decodes each message as the capture thread does, and checks that its
// texts lie within the bytes kept of it and move with a copy of them.
class DecodingOutput final : public tov::FramerOutput {
 public:
  explicit DecodingOutput(tov::Direction direction) : direction_(direction) {}
  void Member(std::span<const std::uint8_t> bytes, std::uint32_t wire_len, tov::MessageProtocol protocol) override {
    tov::FramedMessage framed{.meta = {.direction = direction_, .protocol = protocol, .message_len = wire_len},
                              .bytes = bytes};
    const tov::smb2::Message message = tov::smb2::Decode(framed);
    const std::size_t texts_end = tov::smb2::TextBytesEnd(message, bytes);
    if (texts_end > bytes.size()) __builtin_trap();
    copy_.assign(bytes.begin(), bytes.end());
    tov::smb2::Rebased(message, bytes, copy_);
  }
  void FramingLost() override {}
  void DroppedForMemory() override {}

 private:
  tov::Direction direction_;
  std::vector<std::uint8_t> copy_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static tov::FramerBuffers* const buffers =  // lives as long as the fuzzer
      new tov::FramerBuffers(tov::SmbStreamReaders().max_message_keep, kMaxHeldBytes);
  const auto direction = (data[0] & 1) != 0 ? tov::Direction::ServerToClient : tov::Direction::ClientToServer;
  const bool synced = (data[0] & 2) != 0;
  const std::size_t piece = (data[0] >> 2) * kPieceUnit;
  std::span<const std::uint8_t> stream(data + 1, size - 1);
  auto framer = tov::MakeMessageFramer(direction, synced);
  DecodingOutput out(direction);
  while (!stream.empty()) {
    const std::size_t n = piece == 0 ? stream.size() : std::min(piece, stream.size());
    framer->Consume(stream.first(n), *buffers, out);
    stream = stream.subspan(n);
  }
  framer->Release(*buffers);
  if (buffers->held_bytes() != 0) __builtin_trap();  // the released framer holds nothing
  return 0;
}
