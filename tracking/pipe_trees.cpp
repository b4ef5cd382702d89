#include "tracking/pipe_trees.h"

void TOV_PipeTrees::Add(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view CL_IP) {
  if (Contains(TreeId, SessionId, CL_IP)) return;
  if (trees_.size() >= kMaxTrees) {
    trees_.erase(trees_.begin());
    ++forgotten_;
  }
  trees_.insert(Tree{SessionId, tov::WText<128>(CL_IP), TreeId});
}

bool TOV_PipeTrees::Contains(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view CL_IP) const {
  return trees_.find(Probe(SessionId, CL_IP, TreeId)) != trees_.end();
}

void TOV_PipeTrees::ForgetTree(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view CL_IP) {
  const auto it = trees_.find(Probe(SessionId, CL_IP, TreeId));
  if (it != trees_.end()) trees_.erase(it);
}

void TOV_PipeTrees::ForgetSession(std::uint64_t SessionId, std::u16string_view CL_IP) {
  auto it = trees_.lower_bound(Probe(SessionId, CL_IP, 0));
  while (it != trees_.end() && it->SessionId == SessionId && it->CL_IP.view() == CL_IP) it = trees_.erase(it);
}
