/*
 * Rebuilds IP payloads from fragments in a bounded table of slots, each holding one datagram's
 * bytes and a bitmap of the 8-byte blocks it has. Add first frees timed-out slots, then Slot finds
 * or claims the datagram's slot, Place copies the fragment in and Whole checks that every block up
 * to the known total is there. A finished payload is swapped into done_. Each slot freed by
 * timeout, eviction or refusal adds one to given_up_.
 */
#include "capture/ip_fragments.h"

#include <algorithm>

namespace tov {

IpReassembly::IpReassembly(std::size_t max_datagrams, std::int64_t timeout_sec)
    : max_datagrams_(std::max<std::size_t>(max_datagrams, 1)), timeout_sec_(timeout_sec) {}

std::size_t IpReassembly::in_progress() const {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Datagram& d) { return d.used; }));
}

void IpReassembly::Free(Datagram& d) {
  d.used = false;
  d.bytes = {};
}

void IpReassembly::Expire(std::int64_t now) {
  for (Datagram& d : slots_) {
    // Age counts from the first fragment, not the latest: with a 30-second timeout, a datagram
    // begun at 100 is freed at 130 however recent its last fragment was.
    if (d.used && now - d.first_seen >= timeout_sec_) {
      Free(d);
      ++given_up_;
    }
  }
}

// The datagram the fragment belongs to (RFC 791, RFC 8200 4.5: same
// addresses and identification), a free slot, or the oldest one given up for it.
IpReassembly::Datagram& IpReassembly::Slot(const IpPacket& f, std::int64_t now) {
  Datagram* free_slot = nullptr;
  Datagram* oldest = nullptr;
  for (Datagram& d : slots_) {
    if (!d.used) {
      if (free_slot == nullptr) free_slot = &d;
      continue;
    }
    if (d.id == f.id && d.source == f.source && d.destination == f.destination) return d;
    if (oldest == nullptr || d.first_seen < oldest->first_seen) oldest = &d;
  }
  if (free_slot == nullptr && slots_.size() < max_datagrams_) free_slot = &slots_.emplace_back();
  // Every slot is in use and none matches, so the oldest datagram is dropped and its slot reused.
  if (free_slot == nullptr) {
    Free(*oldest);
    ++given_up_;
    free_slot = oldest;
  }
  Datagram& d = *free_slot;
  d.used = true;
  d.source = f.source;
  d.destination = f.destination;
  d.id = f.id;
  d.first_seen = now;
  d.total = 0;
  d.have.fill(0);
  return d;
}

// Copies the fragment in. Overlapping fragments are refused, as a way of
// making one datagram read two ways.
bool IpReassembly::Place(Datagram& d, const IpPacket& f) {
  const std::size_t begin = f.fragment_offset;
  const std::size_t end = begin + f.payload_len;
  const std::size_t max_payload = f.source.v6() ? kMaxPayload : kMaxIpv4Payload;
  if (f.payload.size() != f.payload_len || end > max_payload || end == begin) return false;
  // Only the last fragment may end off a block boundary, so each block a fragment marks is wholly
  // its own.
  if (f.more_fragments && f.payload_len % kBlock != 0) return false;
  if (!f.more_fragments) {
    if (d.total != 0 && d.total != end) return false;
    d.total = static_cast<std::uint32_t>(end);
  }
  if (d.total != 0 && end > d.total) return false;
  // Blocks run from begin/8 up to end rounded up to a block: offset 16 with 20 bytes marks blocks
  // 2, 3 and 4. Bits set before a refusal do not matter, since Add then frees the slot.
  for (std::size_t block = begin / kBlock; block < (end + kBlock - 1) / kBlock; ++block) {
    std::uint64_t& word = d.have[block / 64];
    const std::uint64_t bit = std::uint64_t{1} << (block % 64);
    if ((word & bit) != 0) return false;
    word |= bit;
  }
  if (d.bytes.size() < end) d.bytes.resize(end);
  std::copy(f.payload.begin(), f.payload.end(), d.bytes.begin() + static_cast<std::ptrdiff_t>(begin));
  return true;
}

bool IpReassembly::Whole(const Datagram& d) {
  // A total of zero means the fragment without more_fragments has not arrived yet.
  if (d.total == 0) return false;
  const std::size_t blocks = (d.total + kBlock - 1) / kBlock;
  for (std::size_t block = 0; block < blocks; ++block) {
    if ((d.have[block / 64] & (std::uint64_t{1} << (block % 64))) == 0) return false;
  }
  return true;
}

IpReassembly::Result IpReassembly::Add(const IpPacket& fragment, std::int64_t now,
                                           std::span<const std::uint8_t>& whole) {
  Expire(now);
  Datagram& d = Slot(fragment, now);
  if (!Place(d, fragment)) {
    Free(d);
    ++given_up_;
    return Result::Malformed;
  }
  if (!Whole(d)) return Result::Incomplete;
  // Swapping hands the bytes to done_ without a copy; `whole` then points into done_, which the
  // next completion replaces.
  done_.swap(d.bytes);
  done_.resize(d.total);
  Free(d);
  whole = done_;
  return Result::Complete;
}

void IpReassembly::Clear() {
  for (Datagram& d : slots_) {
    if (d.used) Free(d);
  }
  given_up_ = 0;
}

}  // namespace tov
