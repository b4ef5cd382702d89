/*
 * Splits one direction of a TCP stream into SMB messages as segments arrive. Consume drives a
 * phase machine: Hunt looks for a plausible session header when the stream is not in step,
 * NetbiosHeader reads the 4-byte header, MemberStart and MemberCollect read the head of each SMB2
 * compound member (or of one SMB1 or transform message), Skip passes over what is not kept, and
 * AfterMember picks the next phase. A member whose kept bytes lie whole in one segment is copied
 * to shared scratch; one split across segments is gathered in a held buffer that FramerBuffers
 * charges against a byte cap.
 */
#include "capture/message_framer.h"

#include <algorithm>
#include <cstring>

#include "capture/smb2_header.h"
#include "common/byte_reader.h"

namespace tov {
namespace {

constexpr std::size_t kNetbiosSize = 4;
constexpr std::uint8_t kSessionMessage = 0x00;
// RFC 1002 4.3: session request, positive and negative response, retarget
// and keep-alive; none carries SMB, each is passed over by its length.
constexpr std::uint8_t kFirstOtherType = 0x81;
constexpr std::uint8_t kLastOtherType = 0x85;
constexpr std::size_t kSmb1HeaderSize = 32;
constexpr std::size_t kProtocolIdSize = 4;
constexpr std::uint16_t kLastCommand = 0x0012;
// Spare vectors kept for reuse by Take; Give empties any beyond this many instead of keeping it.
constexpr std::size_t kMaxSpareBuffers = 8;

// Big-endian: bytes 00 01 00 give 256.
std::uint32_t Be24(std::span<const std::uint8_t, 3> b) {
  return static_cast<std::uint32_t>(b[0]) << 16 | static_cast<std::uint32_t>(b[1]) << 8 | b[2];
}

bool NamesFiles(std::uint16_t command) {
  return command == SMB2_CREATE || command == SMB2_SET_INFO || command == SMB2_TREE_CONNECT ||
         command == SMB2_SESSION_SETUP;
}

// Client requests of the commands in NamesFiles keep kNamedRequestKeep bytes; every other message
// keeps kOtherMessageKeep.
std::size_t KeepLimit(std::uint16_t command, TOV_Direction direction) {
  return direction == TOV_Direction::ClientToServer && NamesFiles(command) ? kNamedRequestKeep : kOtherMessageKeep;
}

// A NextCommand that can point at another member of `message_left` bytes.
bool ChainsOn(std::uint32_t next, std::uint32_t message_left) {
  // Room for a header must remain past `next`: with 200 bytes left, 136 chains on, but 144 does
  // not.
  return next >= kSmb2HeaderSize && next % 8 == 0 && next <= message_left - kSmb2HeaderSize;
}

// Whether an SMB2 header seen while searching could be a real one: every
// fixed field agrees, and its direction flag matches the stream's.
bool PlausibleSmb2(const ByteReader& h, std::uint32_t length, TOV_Direction direction) {
  const auto size = h.le16(kSmb2StructureSizeAt);
  const auto command = h.le16(kSmb2CommandAt);
  const auto flags = h.le32(kSmb2FlagsAt);
  const auto next = h.le32(kSmb2NextCommandAt);
  // A field beyond the segment makes the header implausible, which is why Hunt cannot find a start
  // cut by a segment's end.
  if (!size || !command || !flags || !next || length < kSmb2HeaderSize) return false;
  const bool from_server = (*flags & SMB2_FLAGS_SERVER_TO_REDIR) != 0;
  return *size == kSmb2HeaderSize && *command <= kLastCommand &&
         from_server == (direction == TOV_Direction::ServerToClient) && (*next == 0 || ChainsOn(*next, length));
}

// A session message header at the start of `at` followed by an SMB
// protocol id, with everything needed to judge it inside `at`.
bool PlausibleStart(const ByteReader& at, TOV_Direction direction) {
  const auto type = at.u8(0);
  const auto length = at.bytes(1, 3);
  if (!type || *type != kSessionMessage || !length) return false;
  const std::uint32_t n = Be24(length->first<3>());
  const ByteReader message = at.from(kNetbiosSize);
  switch (Smb2ProtocolOf(message)) {
    case Smb2Protocol::Smb2:
      return PlausibleSmb2(message, n, direction);
    case Smb2Protocol::Smb1:
      // SMB1 and transform messages are judged only by whether the length covers their header.
      return n >= kSmb1HeaderSize;
    case Smb2Protocol::Transform:
      return n >= kTransformHeaderSize;
    case Smb2Protocol::Other:
      break;
  }
  return false;
}

}  // namespace

FramerBuffers::FramerBuffers(std::size_t max_held_bytes)
    : scratch_(kNamedRequestKeep), max_held_bytes_(max_held_bytes) {}

bool FramerBuffers::Reserve(std::size_t n) {
  // Compared as a subtraction, so that held_bytes_ + n cannot wrap.
  if (n > max_held_bytes_ - held_bytes_) return false;
  held_bytes_ += n;
  return true;
}

// Spare vectors are not counted in held_bytes_, so callers Unreserve a buffer's capacity before
// Give. A reused spare is charged its own capacity when that exceeds the request, since that
// memory is held anyway.
bool FramerBuffers::Take(std::vector<std::uint8_t>& out, std::size_t capacity) {
  if (!spare_.empty()) {
    out = std::move(spare_.back());
    spare_.pop_back();
  }
  out.clear();
  const std::size_t cost = std::max(capacity, out.capacity());
  if (!Reserve(cost)) {
    Give(out);
    return false;
  }
  out.reserve(capacity);
  // Reserving 100 bytes may yield a capacity of 112; the extra 12 are charged too.
  held_bytes_ += out.capacity() - cost;  // the allocator may round up
  return true;
}

void FramerBuffers::Give(std::vector<std::uint8_t>& buffer) {
  if (buffer.capacity() == 0) return;
  if (spare_.size() < kMaxSpareBuffers) {
    spare_.push_back(std::move(buffer));
  }
  buffer = {};
}

// A stream known to start on a message boundary reads the header at once; any other hunts.
MessageFramer::MessageFramer(TOV_Direction direction, bool synced)
    : direction_(direction), phase_(synced ? Phase::NetbiosHeader : Phase::Hunt) {}

// Each handler returns the bytes it left unread, so one segment can pass through several phases.
void MessageFramer::Consume(std::span<const std::uint8_t> data, FramerBuffers& buffers, FramerOutput& out) {
  while (!data.empty()) {
    switch (phase_) {
      case Phase::Hunt:
        data = Hunt(data);
        break;
      case Phase::NetbiosHeader:
        data = TakeNetbiosHeader(data, out);
        break;
      case Phase::MemberStart:
        data = StartMember(data, buffers, out);
        break;
      case Phase::MemberCollect:
        data = CollectMember(data, buffers, out);
        break;
      case Phase::Skip:
        data = SkipBytes(data);
        break;
    }
  }
}

void MessageFramer::Resync(FramerBuffers& buffers) {
  Release(buffers);
  phase_ = Phase::Hunt;
}

void MessageFramer::Release(FramerBuffers& buffers) {
  if (holding_) {
    buffers.Unreserve(held_.capacity());
    buffers.Give(held_);
    holding_ = false;
  }
  keep_ = 0;
  head_have_ = 0;
  netbios_have_ = 0;
}

void MessageFramer::LoseFraming(FramerBuffers& buffers, FramerOutput& out) {
  Resync(buffers);
  out.FramingLost();
}

// Only a message start that lies whole in this segment is taken: a header
// cut by the segment's end is found again in no later segment, and the
// stream waits for the next one.
std::span<const std::uint8_t> MessageFramer::Hunt(std::span<const std::uint8_t> data) {
  const ByteReader segment(data);
  for (std::size_t at = 0; at < data.size(); ++at) {
    // The byte test is a cheap filter before the full check. The start is not consumed:
    // NetbiosHeader reads it again. With no start found, the whole segment is dropped.
    if (data[at] != kSessionMessage || !PlausibleStart(segment.from(at), direction_)) continue;
    phase_ = Phase::NetbiosHeader;
    netbios_have_ = 0;
    return data.subspan(at);
  }
  return {};
}

std::span<const std::uint8_t> MessageFramer::TakeNetbiosHeader(std::span<const std::uint8_t> data,
                                                               FramerOutput& out) {
  // The header may be split across segments; netbios_have_ counts what has been gathered so far.
  const std::size_t n = std::min<std::size_t>(kNetbiosSize - netbios_have_, data.size());
  std::copy_n(data.begin(), n, netbios_.begin() + netbios_have_);
  netbios_have_ = static_cast<std::uint8_t>(netbios_have_ + n);
  data = data.subspan(n);
  if (netbios_have_ < kNetbiosSize) return data;
  netbios_have_ = 0;
  const std::uint8_t type = netbios_[0];
  const std::uint32_t length = Be24(std::span<const std::uint8_t, 3>(netbios_.data() + 1, 3));
  if (type == kSessionMessage) {
    // A session message of zero length carries nothing, and the next header follows directly.
    if (length == 0) return data;
    netbios_left_ = length;
    first_member_ = true;
    more_members_ = false;
    phase_ = Phase::MemberStart;
    return data;
  }
  // A type that is neither a session message nor one of the others means the stream is out of
  // step.
  if (type < kFirstOtherType || type > kLastOtherType) {
    phase_ = Phase::Hunt;
    out.FramingLost();
    return data;
  }
  netbios_left_ = 0;
  more_members_ = false;
  skip_left_ = length;
  phase_ = Phase::Skip;
  // A zero-length other message is already over, so AfterMember moves straight to the next header.
  if (skip_left_ == 0) AfterMember();
  return data;
}

// A whole SMB2 header, or the whole session message when it is shorter than that.
std::size_t MessageFramer::HeadNeeded() const { return std::min<std::size_t>(kSmb2HeaderSize, netbios_left_); }

bool MessageFramer::Measure(std::span<const std::uint8_t> head) {
  const ByteReader h(head);
  const Smb2Protocol protocol = Smb2ProtocolOf(h);
  if (protocol == Smb2Protocol::Smb2) {
    if (head.size() < kSmb2HeaderSize) return false;
    const auto size = h.le16(kSmb2StructureSizeAt);
    if (!size || *size != kSmb2HeaderSize) return false;
    // The head holds a whole header here, so this read always has a value.
    const std::uint32_t next = *h.le32(kSmb2NextCommandAt);
    // A NextCommand that points nowhere ends the chain here: the member
    // is read as the last one rather than lost.
    more_members_ = next != 0 && ChainsOn(next, netbios_left_);
    // With 300 bytes left, NextCommand 120 gives a 120-byte member with more to follow; 290 fails
    // ChainsOn, so the member takes all 300.
    member_len_ = more_members_ ? next : netbios_left_;
    keep_ = static_cast<std::uint32_t>(std::min<std::size_t>(member_len_, KeepLimit(*h.le16(kSmb2CommandAt), direction_)));
    protocol_ = MessageProtocol::Smb2;
    return true;
  }
  // SMB1 and transform messages are accepted only as the first member, and take the rest of the
  // session message.
  if (!first_member_ || (protocol != Smb2Protocol::Smb1 && protocol != Smb2Protocol::Transform)) return false;
  protocol_ = protocol == Smb2Protocol::Smb1 ? MessageProtocol::Smb1 : MessageProtocol::Transform;
  more_members_ = false;
  member_len_ = netbios_left_;
  keep_ = static_cast<std::uint32_t>(std::min<std::size_t>(member_len_, kOtherMessageKeep));
  return true;
}

std::span<const std::uint8_t> MessageFramer::StartMember(std::span<const std::uint8_t> data, FramerBuffers& buffers,
                                                         FramerOutput& out) {
  const std::size_t need = HeadNeeded();
  if (data.size() < need) {
    head_have_ = 0;
    phase_ = Phase::MemberCollect;
    return data;
  }
  // Fewer bytes than a protocol id left in the session message cannot start any member.
  if (need < kProtocolIdSize || !Measure(data.first(need))) {
    LoseFraming(buffers, out);
    return data;
  }
  // The kept part is copied rather than passed as is, since Emit may rewrite its identifiers in
  // place.
  if (data.size() >= keep_) {
    const std::span<std::uint8_t> member = buffers.Scratch(keep_);
    std::copy_n(data.begin(), keep_, member.begin());
    const std::size_t taken = keep_;
    Emit(member, out);
    return data.subspan(taken);
  }
  // If no buffer can be had, the member is reported with no bytes and, since keep_ is 0, Skip
  // passes over all of it.
  if (!buffers.Take(held_, keep_)) {
    out.DroppedForMemory();
    keep_ = 0;
    Emit({}, out);
    return data;
  }
  holding_ = true;
  held_.assign(data.begin(), data.end());
  phase_ = Phase::MemberCollect;
  return {};
}

std::span<const std::uint8_t> MessageFramer::CollectMember(std::span<const std::uint8_t> data,
                                                           FramerBuffers& buffers, FramerOutput& out) {
  if (!holding_) {
    // The member's head is cut by a segment's end: gathered aside first.
    const std::size_t need = HeadNeeded();
    const std::size_t n = std::min(need - head_have_, data.size());
    std::copy_n(data.begin(), n, head_.begin() + head_have_);
    head_have_ += n;
    data = data.subspan(n);
    if (head_have_ < need) return data;
    const std::span<const std::uint8_t> head(head_.data(), need);
    if (need < kProtocolIdSize || !Measure(head)) {
      LoseFraming(buffers, out);
      return data;
    }
    if (!buffers.Take(held_, keep_)) {
      out.DroppedForMemory();
      // The head's bytes are part of what is passed over.
      const std::uint32_t len = member_len_;
      keep_ = 0;
      Emit({}, out);
      // The head was already consumed, so only the rest of the member is left to skip, overriding
      // what Emit set.
      skip_left_ = len - static_cast<std::uint32_t>(need);
      if (skip_left_ == 0) AfterMember();
      return data;
    }
    holding_ = true;
    held_.assign(head.begin(), head.end());
  }
  const std::size_t n = std::min<std::size_t>(keep_ - held_.size(), data.size());
  held_.insert(held_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  // Every byte of `data` went into held_, so nothing remains for another phase.
  if (held_.size() < keep_) return {};
  Emit(held_, out);
  buffers.Unreserve(held_.capacity());
  buffers.Give(held_);
  holding_ = false;
  return data.subspan(n);
}

// Hands the member on (nothing when `bytes` is empty: it was passed over)
// and moves past what it did not keep.
void MessageFramer::Emit(std::span<std::uint8_t> bytes, FramerOutput& out) {
  if (!bytes.empty()) {
    if (protocol_ == MessageProtocol::Smb2) {
      // [MS-SMB2] 3.3.5.2.7.2: a related member's "same as before"
      // identifiers are the ones of the member before it.
      ByteReader h(bytes);
      const std::uint32_t flags = *h.le32(kSmb2FlagsAt);
      std::uint64_t session = *h.le64(kSmb2SessionIdAt);
      std::uint32_t tree = *h.le32(kSmb2TreeIdAt);
      // The first member of a session message never inherits identifiers.
      if (!first_member_ && (flags & SMB2_FLAGS_RELATED_OPERATIONS) != 0) {
        if (session == kSmb2SameSessionId) session = previous_session_;
        // With the async flag set those header bytes are not a tree id, so they are neither
        // inherited nor rewritten.
        if ((flags & SMB2_FLAGS_ASYNC_COMMAND) == 0 && tree == kSmb2SameTreeId) tree = previous_tree_;
        for (std::size_t i = 0; i < 8; ++i) bytes[kSmb2SessionIdAt + i] = static_cast<std::uint8_t>(session >> (8 * i));
        if ((flags & SMB2_FLAGS_ASYNC_COMMAND) == 0) {
          for (std::size_t i = 0; i < 4; ++i) bytes[kSmb2TreeIdAt + i] = static_cast<std::uint8_t>(tree >> (8 * i));
        }
      }
      // Kept for the member after this one, whether or not this one was related.
      previous_session_ = session;
      previous_tree_ = tree;
    }
    out.Member(bytes, member_len_, protocol_);
  }
  first_member_ = false;
  // A 5000-byte member with 1024 bytes kept leaves 3976 to skip, and netbios_left_ shrinks by the
  // full 5000.
  skip_left_ = member_len_ - keep_;
  netbios_left_ -= member_len_;
  keep_ = 0;
  head_have_ = 0;
  phase_ = Phase::Skip;
  if (skip_left_ == 0) AfterMember();
}

void MessageFramer::AfterMember() {
  if (more_members_) {
    phase_ = Phase::MemberStart;
  } else if (netbios_left_ > 0) {
    // Bytes after the last member of a session message.
    skip_left_ = netbios_left_;
    netbios_left_ = 0;
    phase_ = Phase::Skip;
  } else {
    phase_ = Phase::NetbiosHeader;
  }
}

std::span<const std::uint8_t> MessageFramer::SkipBytes(std::span<const std::uint8_t> data) {
  const std::size_t n = std::min<std::size_t>(skip_left_, data.size());
  skip_left_ -= static_cast<std::uint32_t>(n);
  if (skip_left_ == 0) AfterMember();
  return data.subspan(n);
}

}  // namespace tov
