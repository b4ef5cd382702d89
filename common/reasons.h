// Every reason a frame or a message is not acted on, each with one counter
// and one name, so that every loss is counted and said the same way: in the
// end-of-run summary, and wherever the counts are shown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/shared_counter.h"

namespace tov {

enum class Reason : std::uint8_t {
  MalformedFrame,      // a bad capture time, or headers that contradict their lengths
  StreamGap,           // stream bytes lost: capture drops, cut frames, holes too wide
  FramingLost,         // a stream that stopped making sense as messages
  Retransmission,      // a segment already seen
  OutOfOrder,          // a segment ahead of the stream, held until the hole fills
  ConnectionEvicted,   // the oldest idle connection, at MaxConnections
  ConnectionExpired,   // a connection idle for IdleConnectionSec
  HeldBytesFull,       // a message passed over at the bound on bytes held in pieces
  Smb1,                // an SMB1 message: nothing of it is tracked
  Encrypted,           // an encrypted SMB3 message: unreadable without its keys
  NotDecrypted,        // an encrypted message whose session key did not decrypt it (its tag failed)
  EncryptedTooLarge,   // an encrypted message larger than the agent keeps to decrypt
  Compressed,          // a decrypted message that carried a compressed one
  TruncatedMessage,    // a message, or the part of it the agent reads, not all captured
  InvalidMessage,      // a message whose fields contradict each other
  NoSession,           // a message of a client without a session
  FullTable,           // a share or file request with no free access-table entry
  SessionNotOnConnection,  // a request of a session the server refused on its connection
  NotFollowed,         // a client's data on a connection not followed: no handshake or answer of the server opened it
  BothEndsSmbPorts,    // a segment between two SMB ports of the server's addresses: neither end is the client
  LeftAtStop,          // a replay's message still queued when it was stopped
};
constexpr std::size_t kReasonCount = static_cast<std::size_t>(Reason::LeftAtStop) + 1;

inline constexpr std::array<const char*, kReasonCount> kReasonNames = {
    "malformed frames",      "stream gaps",    "framing lost",       "retransmissions",
    "segments out of order", "connections evicted", "connections expired", "messages past the held-bytes bound",
    "SMB1 messages",         "encrypted messages",  "encrypted messages that did not decrypt",
    "encrypted messages too large to decrypt", "compressed messages",  "truncated messages",  "invalid messages",
    "messages without a session", "requests at a full access table",
    "requests of a session not valid on their connection", "segments of connections not followed",
    "segments between two SMB ports", "messages left undecided at a stop"};

// The same reasons as the metrics file's label values: stable words without
// blanks, for queries and alerts.
inline constexpr std::array<const char*, kReasonCount> kReasonLabels = {
    "malformed_frame",  "stream_gap",         "framing_lost",       "retransmission",
    "out_of_order",     "connection_evicted", "connection_expired", "held_bytes_full",
    "smb1",             "encrypted",          "not_decrypted",      "encrypted_too_large", "compressed",          "truncated_message",  "invalid_message",
    "no_session",       "full_access_table",  "session_not_on_connection",
    "connection_not_followed", "both_ends_smb_ports", "left_at_stop"};

// Kept by one thread (the capture's or the decisions'), read by others
// while the run goes on.
class ReasonCounts {
 public:
  void Count(Reason r, std::uint64_t n = 1) { counts_[static_cast<std::size_t>(r)] += n; }
  std::uint64_t operator[](Reason r) const { return counts_[static_cast<std::size_t>(r)]; }
  ReasonCounts& operator+=(const ReasonCounts& other) {
    for (std::size_t i = 0; i < kReasonCount; ++i) counts_[i] += other.counts_[i];
    return *this;
  }
  // "malformed frames 3, stream gaps 2": every reason counted at least
  // once, in their order; empty when none was.
  std::string Summary() const {
    std::string out;
    for (std::size_t i = 0; i < kReasonCount; ++i) {
      if (counts_[i] == 0) continue;
      if (!out.empty()) out += ", ";
      out += kReasonNames[i];
      out += ' ';
      out += std::to_string(counts_[i].load());
    }
    return out;
  }

 private:
  std::array<SharedCounter, kReasonCount> counts_{};
};

}  // namespace tov
