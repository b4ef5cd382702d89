// The NTSTATUS values the agent tells apart ([MS-ERREF] 2.3.1), and their
// names as the logs write them.
#pragma once

#include <cstdint>

namespace tov::smb2 {

constexpr std::uint32_t kStatusSuccess = 0x00000000;
constexpr std::uint32_t kStatusPending = 0x00000103;
constexpr std::uint32_t kStatusMoreProcessingRequired = 0xC0000016;
constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;
constexpr std::uint32_t kStatusObjectNameNotFound = 0xC0000034;
constexpr std::uint32_t kStatusObjectNameCollision = 0xC0000035;
constexpr std::uint32_t kStatusObjectPathNotFound = 0xC000003A;
constexpr std::uint32_t kStatusLogonFailure = 0xC000006D;
constexpr std::uint32_t kStatusBadNetworkName = 0xC00000CC;
constexpr std::uint32_t kStatusNetworkSessionExpired = 0xC000035C;
constexpr std::uint32_t kStatusUserSessionDeleted = 0xC0000203;
constexpr std::uint32_t kStatusBufferOverflow = 0x80000005;
constexpr std::uint32_t kStatusStoppedOnSymlink = 0x8000002D;
constexpr std::uint32_t kStatusInvalidHandle = 0xC0000008;
constexpr std::uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr std::uint32_t kStatusNoSuchFile = 0xC000000F;
constexpr std::uint32_t kStatusObjectNameInvalid = 0xC0000033;
constexpr std::uint32_t kStatusSharingViolation = 0xC0000043;
constexpr std::uint32_t kStatusDeletePending = 0xC0000056;
constexpr std::uint32_t kStatusDiskFull = 0xC000007F;
constexpr std::uint32_t kStatusInsufficientResources = 0xC000009A;
constexpr std::uint32_t kStatusMediaWriteProtected = 0xC00000A2;
constexpr std::uint32_t kStatusFileIsADirectory = 0xC00000BA;
constexpr std::uint32_t kStatusNotSupported = 0xC00000BB;
constexpr std::uint32_t kStatusNetworkNameDeleted = 0xC00000C9;
constexpr std::uint32_t kStatusNotSameDevice = 0xC00000D4;
constexpr std::uint32_t kStatusDirectoryNotEmpty = 0xC0000101;
constexpr std::uint32_t kStatusNotADirectory = 0xC0000103;
constexpr std::uint32_t kStatusCancelled = 0xC0000120;
constexpr std::uint32_t kStatusCannotDelete = 0xC0000121;
constexpr std::uint32_t kStatusFileClosed = 0xC0000128;

// The status's name ("STATUS_ACCESS_DENIED"); nullptr for one not listed.
const char* StatusName(std::uint32_t status);

// The name, or for a status not listed its number as "0xC000xxxx": every
// status has a text a log can carry.
struct StatusText {
  char text[40];
};
StatusText StatusTextOf(std::uint32_t status);

}  // namespace tov::smb2
