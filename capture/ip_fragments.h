// Reassembly of the fragments of IPv4 datagrams and IPv6 packets of TCP to
// or from the server, so that a client that fragments its requests is seen
// like any other. Both families follow one set of rules: RFC 791 and RFC
// 8200 4.5 differ only in where the fields lie, which the decoder hides.
// Bounded as the kernel bounds it: a fixed number of datagrams in progress,
// each given up after a fixed time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "capture/frame_decode.h"

namespace tov {

class IpReassembly {
 public:
  static constexpr std::size_t kDefaultMaxDatagrams = 1024;
  static constexpr std::int64_t kDefaultTimeoutSec = 30;

  explicit IpReassembly(std::size_t max_datagrams = kDefaultMaxDatagrams,
                          std::int64_t timeout_sec = kDefaultTimeoutSec);

  enum class Result : std::uint8_t { Incomplete, Complete, Malformed };

  // Adds one fragment captured at `now`. On Complete `whole` holds the
  // datagram's payload, valid until the next call.
  Result Add(const IpPacket& fragment, std::int64_t now, std::span<const std::uint8_t>& whole);

  // Forgets every datagram in progress, keeping the memory for the next.
  void Clear();

  std::uint64_t given_up() const { return given_up_; }  // timed out, pushed out or inconsistent
  std::size_t in_progress() const;

 private:
  // The most a datagram's payload can hold: the total length less the
  // smallest IPv4 header, or the IPv6 payload length less the fragment
  // header (RFC 8200 4.5).
  static constexpr std::size_t kMaxIpv4Payload = 65535 - 20;
  static constexpr std::size_t kMaxPayload = 65535 - 8;
  static constexpr std::size_t kBlock = 8;
  static constexpr std::size_t kBlockWords = (kMaxPayload / kBlock + 64) / 64;

  struct Datagram {
    bool used = false;
    IpAddress source;
    IpAddress destination;
    std::uint32_t id = 0;
    std::int64_t first_seen = 0;
    std::uint32_t total = 0;  // payload length, known from the last fragment
    std::vector<std::uint8_t> bytes;
    std::array<std::uint64_t, kBlockWords> have{};  // one bit per 8-byte block
  };

  Datagram& Slot(const IpPacket& fragment, std::int64_t now);
  void Expire(std::int64_t now);
  void Free(Datagram& d);
  static bool Place(Datagram& d, const IpPacket& fragment);
  static bool Whole(const Datagram& d);

  std::size_t max_datagrams_;
  std::int64_t timeout_sec_;
  std::vector<Datagram> slots_;
  std::vector<std::uint8_t> done_;
  std::uint64_t given_up_ = 0;
};

}  // namespace tov
