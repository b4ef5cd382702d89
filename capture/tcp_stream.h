// Follows the server's SMB connections (TCP port 445 or 139 on the server's
// side) as byte streams and hands on every message found in them: SMB2
// (each compound member as its own message), SMB1 and SMB3 transform
// messages. Frames of other traffic cost a few header reads; frames of a
// followed connection a lookup, and a copy only of what the handlers read.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <span>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "capture/frame_decode.h"
#include "capture/ip_fragments.h"
#include "capture/message.h"
#include "capture/stream_reader.h"
#include "common/reasons.h"
#include "common/shared_counter.h"

namespace tov {

struct FollowerSettings {
  LinkType link = LinkType::Ethernet;  // the framing of every frame fed
  // The server's own addresses on the adapter, of either family; a
  // link-local one carries the adapter's scope, which frames never do.
  std::vector<IpAddress> servers;
  std::size_t max_connections = 65536;   // the oldest idle one goes first
  std::int64_t idle_connection_sec = 600;
  std::size_t max_held_bytes = 64u << 20;  // messages in pieces and segments out of order, all connections
};

// Kept by the capture thread; the decision thread reads them as they grow.
struct FollowerCounters {
  SharedCounter frames;       // every frame fed
  SharedCounter smb_frames;   // frames of followed connections
  SharedCounter messages;     // handed on, every protocol
  SharedCounter connections;  // followed since the start
  SharedCounter joined;       // of those, joined after their handshake
  ReasonCounts not_acted_on;      // frames, bytes and connections given up, by reason
};

class StreamFollower {
 public:
  // `readers`: of the messages in each direction of a connection.
  StreamFollower(const FollowerSettings& settings, const StreamReaders& readers);
  StreamFollower(const StreamFollower&) = delete;
  StreamFollower& operator=(const StreamFollower&) = delete;
  ~StreamFollower();

  // Forgets every connection and count, as if just built, keeping the
  // buffers it has.
  void Reset();

  // One captured frame of header.caplen bytes; every message it completes
  // goes to `sink` before the call returns.
  void Feed(const pcap_pkthdr& header, const std::uint8_t* bytes, MessageSink& sink);

  const FollowerCounters& counters() const { return counters_; }
  std::size_t connections() const { return index_.size(); }
  std::size_t held_bytes() const { return buffers_.held_bytes(); }

 private:
  using Key = tov::Connection;  // a connection's endpoints
  struct Pending {
    std::uint32_t seq;
    std::vector<std::uint8_t> bytes;
  };
  struct HalfStream {
    explicit HalfStream(std::unique_ptr<StreamReader> r) : reader(std::move(r)) {}
    bool seq_known = false;
    std::uint32_t next_seq = 0;
    std::unique_ptr<StreamReader> reader;
    std::vector<Pending> pending;  // out of order, by sequence number
    std::size_t pending_bytes = 0;
  };
  struct Connection {
    Connection(const Key& k, const MessageMeta& m, const StreamReaders& readers, bool synced)
        : key(k),
          endpoints(m),
          from_client(readers.make(Direction::ClientToServer, synced)),
          from_server(readers.make(Direction::ServerToClient, synced)) {}
    Key key;
    MessageMeta endpoints;  // of the frame that opened it
    std::int64_t last_seen = 0;
    bool confirmed = false;  // the client has acknowledged the server's handshake
    std::uint32_t server_isn = 0;
    HalfStream from_client;
    HalfStream from_server;
  };
  using ConnectionList = std::list<Connection>;
  // A client's first words on a connection not followed yet, held until
  // the server acknowledges them: a client's word alone, which anyone can
  // forge, never opens a connection, yet the request that precedes the
  // server's first answer is the one a join must not lose.
  struct Opening {
    bool held = false;
    Key key;
    MessageMeta meta;  // of its first segment
    std::uint32_t seq = 0;
    std::uint32_t end = 0;  // the sequence number after its last byte
    std::vector<std::uint8_t> bytes;
  };

  class Output final : public FramerOutput {
   public:
    explicit Output(StreamFollower& f) : follower_(f) {}
    void Member(std::span<const std::uint8_t> bytes, std::uint32_t wire_len, MessageProtocol protocol) override;
    void FramingLost() override { follower_.Count(Reason::FramingLost); }
    void DroppedForMemory() override { follower_.Count(Reason::HeldBytesFull); }
   private:
    StreamFollower& follower_;
  };

  void Count(Reason r) { counters_.not_acted_on.Count(r); }
  bool IsServer(const IpAddress& address) const;
  std::optional<bool> FromServer(bool source_is_server, bool destination_is_server, const TcpSegment& seg);
  void HandleSegment(const TcpSegment& seg, const Key& key, std::int64_t now);
  void CountUnreadSynData(const TcpSegment& seg);
  ConnectionList::iterator Open(const Key& key, const TcpSegment& seg, std::int64_t now);
  void Close(ConnectionList::iterator it, ConnectionEndReason reason);
  void Forget(ConnectionList::iterator it);
  void ExpireIdle(std::int64_t now);
  void Deliver(HalfStream& half, std::uint32_t seq, std::span<const std::uint8_t> payload, std::uint32_t wire_len);
  void Accept(HalfStream& half, std::span<const std::uint8_t> payload, std::uint32_t wire_len);
  void Hold(HalfStream& half, std::uint32_t seq, std::span<const std::uint8_t> payload, std::uint32_t wire_len);
  void DrainPending(HalfStream& half);
  void HoldOpening(const Key& key, const TcpSegment& seg);
  Opening* FindOpening(const Key& key);
  void DeliverOpening(Connection& c, Opening& opening);
  void Release(HalfStream& half);

  FollowerSettings settings_;
  StreamReaders readers_;
  FollowerCounters counters_;
  FramerBuffers buffers_;
  IpReassembly fragments_;
  std::uint32_t link_scope_ = 0;  // of the adapter, from a link-local server address
  ConnectionList lru_;  // most recently seen first
  std::unordered_map<Key, ConnectionList::iterator, ConnectionHash> index_;
  std::vector<Opening> openings_;
  std::int64_t last_sweep_ = 0;
  MessageMeta meta_;  // of the frame being fed
  Output output_{*this};
  MessageSink* sink_ = nullptr;  // while a frame is fed
};

}  // namespace tov
