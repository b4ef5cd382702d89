/*
 * Maps NTSTATUS codes to the names the logs print, by a front-to-back scan of one constant table,
 * and builds a fixed-size text holding either that name or, for a code not in the table, its
 * number in hex. StatusTextOf goes through StatusName, so a new status needs both its constant in
 * the header and a row here. The array's declared count must match its rows: one row too many does
 * not compile.
 */
#include "smb2/status.h"

#include <array>
#include <cstdio>
#include <utility>

namespace tov::smb2 {
namespace {

constexpr std::array<std::pair<std::uint32_t, const char*>, 31> kNames = {{
    {kStatusSuccess, "STATUS_SUCCESS"},
    {kStatusPending, "STATUS_PENDING"},
    {kStatusMoreProcessingRequired, "STATUS_MORE_PROCESSING_REQUIRED"},
    {kStatusAccessDenied, "STATUS_ACCESS_DENIED"},
    {kStatusObjectNameNotFound, "STATUS_OBJECT_NAME_NOT_FOUND"},
    {kStatusObjectNameCollision, "STATUS_OBJECT_NAME_COLLISION"},
    {kStatusObjectPathNotFound, "STATUS_OBJECT_PATH_NOT_FOUND"},
    {kStatusLogonFailure, "STATUS_LOGON_FAILURE"},
    {kStatusBadNetworkName, "STATUS_BAD_NETWORK_NAME"},
    {kStatusNetworkSessionExpired, "STATUS_NETWORK_SESSION_EXPIRED"},
    {kStatusUserSessionDeleted, "STATUS_USER_SESSION_DELETED"},
    {kStatusBufferOverflow, "STATUS_BUFFER_OVERFLOW"},
    {kStatusStoppedOnSymlink, "STATUS_STOPPED_ON_SYMLINK"},
    {kStatusInvalidHandle, "STATUS_INVALID_HANDLE"},
    {kStatusInvalidParameter, "STATUS_INVALID_PARAMETER"},
    {kStatusNoSuchFile, "STATUS_NO_SUCH_FILE"},
    {kStatusObjectNameInvalid, "STATUS_OBJECT_NAME_INVALID"},
    {kStatusSharingViolation, "STATUS_SHARING_VIOLATION"},
    {kStatusDeletePending, "STATUS_DELETE_PENDING"},
    {kStatusDiskFull, "STATUS_DISK_FULL"},
    {kStatusInsufficientResources, "STATUS_INSUFFICIENT_RESOURCES"},
    {kStatusMediaWriteProtected, "STATUS_MEDIA_WRITE_PROTECTED"},
    {kStatusFileIsADirectory, "STATUS_FILE_IS_A_DIRECTORY"},
    {kStatusNotSupported, "STATUS_NOT_SUPPORTED"},
    {kStatusNetworkNameDeleted, "STATUS_NETWORK_NAME_DELETED"},
    {kStatusNotSameDevice, "STATUS_NOT_SAME_DEVICE"},
    {kStatusDirectoryNotEmpty, "STATUS_DIRECTORY_NOT_EMPTY"},
    {kStatusNotADirectory, "STATUS_NOT_A_DIRECTORY"},
    {kStatusCancelled, "STATUS_CANCELLED"},
    {kStatusCannotDelete, "STATUS_CANNOT_DELETE"},
    {kStatusFileClosed, "STATUS_FILE_CLOSED"},
}};

}  // namespace

// A linear scan over the 31 rows; if a code appeared twice, the first row's name would win.
const char* StatusName(std::uint32_t status) {
  for (const auto& [code, name] : kNames) {
    if (code == status) return name;
  }
  return nullptr;
}

// snprintf cuts at the 40-byte buffer and always ends it with a NUL; the longest name here,
// STATUS_MORE_PROCESSING_REQUIRED, is 31 characters.
StatusText StatusTextOf(std::uint32_t status) {
  StatusText out{};
  if (const char* name = StatusName(status)) {
    std::snprintf(out.text, sizeof out.text, "%s", name);
  } else {
    // %08X pads to eight upper-case digits: an unlisted 0x1 prints as "0x00000001". The cast gives
    // %X the unsigned it expects.
    std::snprintf(out.text, sizeof out.text, "0x%08X", static_cast<unsigned>(status));
  }
  return out;
}

}  // namespace tov::smb2
