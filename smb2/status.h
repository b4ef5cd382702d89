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

// The status's name ("STATUS_ACCESS_DENIED"); nullptr for one not listed.
const char* StatusName(std::uint32_t status);

}  // namespace tov::smb2
