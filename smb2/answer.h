// What the server answered a request the tracker decides (TREE_CONNECT,
// CREATE, SET_INFO): the final response's status and, for a CREATE that
// succeeded, what it did. Paired with its request by connection and
// MessageId.
#pragma once

#include <cstdint>
#include <optional>

#include "smb2/message.h"

namespace tov::smb2 {

struct Answer {
  std::uint32_t status = 0;
  std::optional<CreateAction> create_action;  // a CREATE that succeeded
};

// CREATE and SET_INFO: the commands that name a file.
constexpr bool NamesFile(std::uint16_t command) { return command == kSmb2Create || command == kSmb2SetInfo; }

// A request whose decision reads the server's answer: a file request for
// its record, a TREE_CONNECT for whether the server took its session on
// its connection.
bool AwaitsAnswer(const Message& message);

// The answer a response carries; nothing for a message that answers no
// such request, and for an interim STATUS_PENDING (its final response
// follows with the same MessageId).
std::optional<Answer> AnswerOf(const Message& message);

// A status of error severity: the server did not do what was asked.
constexpr bool Refused(std::uint32_t status) { return status >> 30 == 3; }

// "opened", "created", "overwritten", "superseded".
const char* CreateActionName(CreateAction action);

}  // namespace tov::smb2
