// The trees that are connections to a named-pipe share (IPC$). Such a tree
// connect claims no access-table entry, so a CREATE on it would otherwise
// claim a free entry and be recorded as a file of no share: the server's
// TREE_CONNECT response says which trees they are.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>
#include <tuple>

#include "common/wtext.h"

class TOV_PipeTrees {
 public:
  // Trees are freed only by TREE_DISCONNECT and LOGOFF, which a client that
  // goes away never sends: past this many, one is forgotten for each new
  // one, so that forged or abandoned trees cannot grow the set without end.
  static constexpr std::size_t kMaxTrees = 65536;

  void Add(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view CL_IP);
  bool Contains(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view CL_IP) const;
  // A tree given up (TREE_DISCONNECT) or a whole session (LOGOFF).
  void ForgetTree(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view CL_IP);
  void ForgetSession(std::uint64_t SessionId, std::u16string_view CL_IP);
  void Clear() { trees_.clear(); }
  std::size_t size() const { return trees_.size(); }
  // Trees forgotten to make room.
  std::uint64_t forgotten() const { return forgotten_; }

 private:
  struct Tree {
    std::uint64_t SessionId;
    tov::WText<128> CL_IP;
    std::uint32_t TreeId;
    auto Key() const { return std::tuple<std::uint64_t, std::u16string_view, std::uint32_t>(SessionId, CL_IP, TreeId); }
  };
  using Probe = std::tuple<std::uint64_t, std::u16string_view, std::uint32_t>;
  struct Order {
    using is_transparent = void;
    bool operator()(const Tree& a, const Tree& b) const { return a.Key() < b.Key(); }
    bool operator()(const Tree& a, const Probe& p) const { return a.Key() < p; }
    bool operator()(const Probe& p, const Tree& b) const { return p < b.Key(); }
  };
  std::set<Tree, Order> trees_;
  std::uint64_t forgotten_ = 0;
};
