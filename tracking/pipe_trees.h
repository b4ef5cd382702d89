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

namespace tov {

class PipeTrees {
 public:
  // Trees are freed by TREE_DISCONNECT, LOGOFF and the end of their
  // connection, none of which is seen when frames are lost: past this many,
  // one is forgotten for each new one, so that forged or abandoned trees
  // cannot grow the set without end.
  static constexpr std::size_t kMaxTrees = 65536;

  // A tree the server connected on the connection of client ClientIp, ClientPort.
  void Add(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view ClientIp, std::u16string_view ClientPort);
  bool Contains(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view ClientIp) const;
  // A tree given up (TREE_DISCONNECT), a whole session (LOGOFF), or the
  // trees connected on a connection that has ended.
  void ForgetTree(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view ClientIp);
  void ForgetSession(std::uint64_t SessionId, std::u16string_view ClientIp);
  void ForgetConnection(std::u16string_view ClientIp, std::u16string_view ClientPort);
  void Clear() {
    by_connection_.clear();
    trees_.clear();
  }
  std::size_t size() const { return trees_.size(); }
  // Trees forgotten to make room.
  std::uint64_t forgotten() const { return forgotten_; }

 private:
  struct Tree {
    std::uint64_t SessionId;
    tov::WText<128> ClientIp;
    tov::WText<8> ClientPort;
    std::uint32_t TreeId;
    auto Key() const { return std::tuple<std::uint64_t, std::u16string_view, std::uint32_t>(SessionId, ClientIp, TreeId); }
    auto ConnectionKey() const {
      return std::tuple<std::u16string_view, std::u16string_view, std::uint64_t, std::uint32_t>(ClientPort, ClientIp,
                                                                                                 SessionId, TreeId);
    }
  };
  using Probe = std::tuple<std::uint64_t, std::u16string_view, std::uint32_t>;
  struct Order {
    using is_transparent = void;
    bool operator()(const Tree& a, const Tree& b) const { return a.Key() < b.Key(); }
    bool operator()(const Tree& a, const Probe& p) const { return a.Key() < p; }
    bool operator()(const Probe& p, const Tree& b) const { return p < b.Key(); }
  };
  using Trees = std::set<Tree, Order>;
  // The same trees by connection; a set's elements never move, so the
  // pointers stay good until their tree is erased.
  using ConnectionProbe = std::tuple<std::u16string_view, std::u16string_view>;
  struct ConnectionOrder {
    using is_transparent = void;
    bool operator()(const Tree* a, const Tree* b) const { return a->ConnectionKey() < b->ConnectionKey(); }
    bool operator()(const Tree* a, const ConnectionProbe& p) const {
      return std::tuple(std::get<0>(a->ConnectionKey()), std::get<1>(a->ConnectionKey())) < p;
    }
    bool operator()(const ConnectionProbe& p, const Tree* b) const {
      return p < std::tuple(std::get<0>(b->ConnectionKey()), std::get<1>(b->ConnectionKey()));
    }
  };

  Trees::iterator Erase(Trees::iterator it);

  Trees trees_;
  std::set<const Tree*, ConnectionOrder> by_connection_;
  std::uint64_t forgotten_ = 0;
};

}  // namespace tov
