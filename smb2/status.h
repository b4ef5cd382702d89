// The NTSTATUS values the agent tells apart ([MS-ERREF] 2.3.1), and their
// names as the logs write them.
#pragma once

#include <cstdint>

namespace tov::smb2 {

constexpr std::uint32_t STATUS_SUCCESS = 0x00000000;
constexpr std::uint32_t STATUS_PENDING = 0x00000103;
constexpr std::uint32_t STATUS_MORE_PROCESSING_REQUIRED = 0xC0000016;
constexpr std::uint32_t STATUS_ACCESS_DENIED = 0xC0000022;
constexpr std::uint32_t STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
constexpr std::uint32_t STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
constexpr std::uint32_t STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
constexpr std::uint32_t STATUS_LOGON_FAILURE = 0xC000006D;
constexpr std::uint32_t STATUS_BAD_NETWORK_NAME = 0xC00000CC;
constexpr std::uint32_t STATUS_NETWORK_SESSION_EXPIRED = 0xC000035C;
constexpr std::uint32_t STATUS_USER_SESSION_DELETED = 0xC0000203;
constexpr std::uint32_t STATUS_BUFFER_OVERFLOW = 0x80000005;
constexpr std::uint32_t STATUS_STOPPED_ON_SYMLINK = 0x8000002D;
constexpr std::uint32_t STATUS_INVALID_HANDLE = 0xC0000008;
constexpr std::uint32_t STATUS_INVALID_PARAMETER = 0xC000000D;
constexpr std::uint32_t STATUS_NO_SUCH_FILE = 0xC000000F;
constexpr std::uint32_t STATUS_OBJECT_NAME_INVALID = 0xC0000033;
constexpr std::uint32_t STATUS_SHARING_VIOLATION = 0xC0000043;
constexpr std::uint32_t STATUS_DELETE_PENDING = 0xC0000056;
constexpr std::uint32_t STATUS_DISK_FULL = 0xC000007F;
constexpr std::uint32_t STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
constexpr std::uint32_t STATUS_MEDIA_WRITE_PROTECTED = 0xC00000A2;
constexpr std::uint32_t STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;
constexpr std::uint32_t STATUS_NOT_SUPPORTED = 0xC00000BB;
constexpr std::uint32_t STATUS_NETWORK_NAME_DELETED = 0xC00000C9;
constexpr std::uint32_t STATUS_NOT_SAME_DEVICE = 0xC00000D4;
constexpr std::uint32_t STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101;
constexpr std::uint32_t STATUS_NOT_A_DIRECTORY = 0xC0000103;
constexpr std::uint32_t STATUS_CANCELLED = 0xC0000120;
constexpr std::uint32_t STATUS_CANNOT_DELETE = 0xC0000121;
constexpr std::uint32_t STATUS_FILE_CLOSED = 0xC0000128;

// The status's name ("STATUS_ACCESS_DENIED"); nullptr for one not listed.
const char* StatusName(std::uint32_t status);

// The name, or for a status not listed its number as "0xC000xxxx": every
// status has a text a log can carry.
struct StatusText {
  char text[40];
};
StatusText StatusTextOf(std::uint32_t status);

}  // namespace tov::smb2
