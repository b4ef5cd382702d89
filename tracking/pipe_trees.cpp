#include "tracking/pipe_trees.h"

void TOV_PipeTrees::Add(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view CL_IP,
                        std::u16string_view CL_Port) {
  if (Contains(TreeId, SessionId, CL_IP)) return;
  if (trees_.size() >= kMaxTrees) {
    Erase(trees_.begin());
    ++forgotten_;
  }
  const auto added = trees_.insert(Tree{SessionId, tov::WText<128>(CL_IP), tov::WText<8>(CL_Port), TreeId});
  by_connection_.insert(&*added.first);
}

bool TOV_PipeTrees::Contains(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view CL_IP) const {
  return trees_.find(Probe(SessionId, CL_IP, TreeId)) != trees_.end();
}

void TOV_PipeTrees::ForgetTree(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view CL_IP) {
  const auto it = trees_.find(Probe(SessionId, CL_IP, TreeId));
  if (it != trees_.end()) Erase(it);
}

void TOV_PipeTrees::ForgetSession(std::uint64_t SessionId, std::u16string_view CL_IP) {
  auto it = trees_.lower_bound(Probe(SessionId, CL_IP, 0));
  while (it != trees_.end() && it->SessionId == SessionId && it->CL_IP.view() == CL_IP) it = Erase(it);
}

void TOV_PipeTrees::ForgetConnection(std::u16string_view CL_IP, std::u16string_view CL_Port) {
  const ConnectionProbe connection(CL_Port, CL_IP);
  auto it = by_connection_.lower_bound(connection);
  while (it != by_connection_.end() && !by_connection_.key_comp()(connection, *it)) {
    const Tree* tree = *it++;
    Erase(trees_.find(tree->Key()));
  }
}

TOV_PipeTrees::Trees::iterator TOV_PipeTrees::Erase(Trees::iterator it) {
  by_connection_.erase(&*it);
  return trees_.erase(it);
}
