#include "smb2/status.h"

#include <array>
#include <utility>

namespace tov::smb2 {
namespace {

constexpr std::array<std::pair<std::uint32_t, const char*>, 11> kNames = {{
    {STATUS_SUCCESS, "STATUS_SUCCESS"},
    {STATUS_PENDING, "STATUS_PENDING"},
    {STATUS_MORE_PROCESSING_REQUIRED, "STATUS_MORE_PROCESSING_REQUIRED"},
    {STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED"},
    {STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND"},
    {STATUS_OBJECT_NAME_COLLISION, "STATUS_OBJECT_NAME_COLLISION"},
    {STATUS_OBJECT_PATH_NOT_FOUND, "STATUS_OBJECT_PATH_NOT_FOUND"},
    {STATUS_LOGON_FAILURE, "STATUS_LOGON_FAILURE"},
    {STATUS_BAD_NETWORK_NAME, "STATUS_BAD_NETWORK_NAME"},
    {STATUS_NETWORK_SESSION_EXPIRED, "STATUS_NETWORK_SESSION_EXPIRED"},
    {STATUS_USER_SESSION_DELETED, "STATUS_USER_SESSION_DELETED"},
}};

}  // namespace

const char* StatusName(std::uint32_t status) {
  for (const auto& [code, name] : kNames) {
    if (code == status) return name;
  }
  return nullptr;
}

}  // namespace tov::smb2
