// IPv4 reassembly of the fragments of TCP datagrams to or from the server,
// so that a client that fragments its requests is seen like any other.
// Bounded as the kernel bounds it: a fixed number of datagrams in progress,
// each given up after a fixed time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "capture/frame_decode.h"

namespace tov {

class Ipv4Reassembly {
 public:
  static constexpr std::size_t kDefaultMaxDatagrams = 1024;
  static constexpr std::int64_t kDefaultTimeoutSec = 30;

  explicit Ipv4Reassembly(std::size_t max_datagrams = kDefaultMaxDatagrams,
                          std::int64_t timeout_sec = kDefaultTimeoutSec);

  enum class Result : std::uint8_t { Incomplete, Complete, Malformed };

  // Adds one fragment captured at `now`. On Complete `whole` holds the
  // datagram's payload, valid until the next call.
  Result Add(const Ipv4Packet& fragment, std::int64_t now, std::span<const std::uint8_t>& whole);

  // Forgets every datagram in progress, keeping the memory for the next.
  void Clear();

  std::uint64_t given_up() const { return given_up_; }  // timed out, pushed out or inconsistent
  std::size_t in_progress() const;

 private:
  static constexpr std::size_t kMaxPayload = 65535 - 20;
  static constexpr std::size_t kBlock = 8;
  static constexpr std::size_t kBlockWords = (kMaxPayload / kBlock + 64) / 64;

  struct Datagram {
    bool used = false;
    std::array<std::uint8_t, 4> source{};
    std::array<std::uint8_t, 4> destination{};
    std::uint16_t id = 0;
    std::int64_t first_seen = 0;
    std::uint32_t total = 0;  // payload length, known from the last fragment
    std::vector<std::uint8_t> bytes;
    std::array<std::uint64_t, kBlockWords> have{};  // one bit per 8-byte block
  };

  Datagram& Slot(const Ipv4Packet& fragment, std::int64_t now);
  void Expire(std::int64_t now);
  void Free(Datagram& d);
  static bool Place(Datagram& d, const Ipv4Packet& fragment);
  static bool Whole(const Datagram& d);

  std::size_t max_datagrams_;
  std::int64_t timeout_sec_;
  std::vector<Datagram> slots_;
  std::vector<std::uint8_t> done_;
  std::uint64_t given_up_ = 0;
};

}  // namespace tov
