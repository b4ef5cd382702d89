#include "tracking/access_table.h"

#include <cstring>

namespace {

template <typename Qualifies>
std::int32_t FindFirst(TOV_AccessInfo_ST* table, std::int32_t count, Qualifies qualifies) {
  for (std::int32_t i = 0; i < count; ++i) {
    if (qualifies(table[i])) return i;
  }
  return -1;
}

template <typename Qualifies>
std::int32_t ZeroAll(TOV_AccessInfo_ST* table, std::int32_t count, Qualifies qualifies) {
  std::int32_t zeroed = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    if (qualifies(table[i])) {
      TOV_AccessInfoZero(table[i]);
      ++zeroed;
    }
  }
  return zeroed;
}

}  // namespace

void TOV_AccessInfoZero(TOV_AccessInfo_ST& entry) { std::memset(static_cast<void*>(&entry), 0, sizeof entry); }

std::int32_t TOV_AccessInfoGet(std::int32_t TreeId, std::uint32_t ProcessId, std::uint64_t SessionId,
                               std::u16string_view CL_IP, TOV_AccessInfo_ST* TOV_AccessInfo, std::int32_t count,
                               std::int32_t flg) {
  if (TOV_AccessInfo == nullptr) count = 0;
  const auto same_client = [&](const TOV_AccessInfo_ST& e) {
    return e.ProcessId == ProcessId && e.SessionId == SessionId && e.CL_IP == CL_IP;
  };
  const auto waiting_of_address = [&](const TOV_AccessInfo_ST& e) { return e.State == TOV_WAIT && e.CL_IP == CL_IP; };
  switch (flg) {
    case 0:
      return FindFirst(TOV_AccessInfo, count, [](const TOV_AccessInfo_ST& e) { return e.State == TOV_CLR; });
    case 1:
      return FindFirst(TOV_AccessInfo, count,
                       [&](const TOV_AccessInfo_ST& e) { return e.State == TOV_WAIT && same_client(e); });
    case 2:
      return FindFirst(TOV_AccessInfo, count, [&](const TOV_AccessInfo_ST& e) {
        return e.State == TOV_USE && e.TreeId == static_cast<std::uint32_t>(TreeId) && same_client(e);
      });
    case 3:
      ZeroAll(TOV_AccessInfo, count, [](const TOV_AccessInfo_ST& e) { return e.State != TOV_CLR; });
      return count - 1;
    case 4:
    case 5:
      ZeroAll(TOV_AccessInfo, count, waiting_of_address);
      return count - 1;
    default:
      return -1;
  }
}

std::int32_t TOV_AccessInfoFreeTree(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view CL_IP,
                                    TOV_AccessInfo_ST* TOV_AccessInfo, std::int32_t count) {
  if (TOV_AccessInfo == nullptr) return 0;
  return ZeroAll(TOV_AccessInfo, count, [&](const TOV_AccessInfo_ST& e) {
    return e.State != TOV_CLR && e.TreeId == TreeId && e.SessionId == SessionId && e.CL_IP == CL_IP;
  });
}

std::int32_t TOV_AccessInfoFreeSession(std::uint64_t SessionId, std::u16string_view CL_IP,
                                       TOV_AccessInfo_ST* TOV_AccessInfo, std::int32_t count) {
  if (TOV_AccessInfo == nullptr) return 0;
  return ZeroAll(TOV_AccessInfo, count, [&](const TOV_AccessInfo_ST& e) {
    return e.State != TOV_CLR && e.SessionId == SessionId && e.CL_IP == CL_IP;
  });
}
