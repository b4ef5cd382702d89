/*
 * Keeps each pipe tree once in a set ordered by session, client address and tree id. A second set
 * of pointers, ordered by client port and address, finds one connection's trees without a scan.
 * Every insert and erase goes through both sets.
 */
#include "tracking/pipe_trees.h"

namespace tov {

void PipeTrees::Add(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view ClientIp,
                        std::u16string_view ClientPort) {
  if (Contains(TreeId, SessionId, ClientIp)) return;
  if (trees_.size() >= kMaxTrees) {
    // When the set is full, the first tree in key order is evicted, which is one of the lowest
    // session id.
    Erase(trees_.begin());
    ++forgotten_;
  }
  const auto added = trees_.insert(Tree{SessionId, tov::WText<128>(ClientIp), tov::WText<8>(ClientPort), TreeId});
  by_connection_.insert(&*added.first);
}

bool PipeTrees::Contains(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view ClientIp) const {
  return trees_.find(Probe(SessionId, ClientIp, TreeId)) != trees_.end();
}

void PipeTrees::ForgetTree(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view ClientIp) {
  const auto it = trees_.find(Probe(SessionId, ClientIp, TreeId));
  if (it != trees_.end()) Erase(it);
}

void PipeTrees::ForgetSession(std::uint64_t SessionId, std::u16string_view ClientIp) {
  // Tree id 0 is the smallest id, so the probe lands on the session's first tree.
  auto it = trees_.lower_bound(Probe(SessionId, ClientIp, 0));
  while (it != trees_.end() && it->SessionId == SessionId && it->ClientIp.view() == ClientIp) it = Erase(it);
}

void PipeTrees::ForgetConnection(std::u16string_view ClientIp, std::u16string_view ClientPort) {
  const ConnectionProbe connection(ClientPort, ClientIp);
  auto it = by_connection_.lower_bound(connection);
  while (it != by_connection_.end() && !by_connection_.key_comp()(connection, *it)) {
    // The iterator moves past the pointer before Erase frees its tree.
    const Tree* tree = *it++;
    Erase(trees_.find(tree->Key()));
  }
}

PipeTrees::Trees::iterator PipeTrees::Erase(Trees::iterator it) {
  by_connection_.erase(&*it);
  return trees_.erase(it);
}

}  // namespace tov
