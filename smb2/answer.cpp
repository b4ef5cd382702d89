/*
 * Sorts SMB2 messages for pairing requests with answers: client TREE_CONNECT, CREATE and SET_INFO
 * requests await one, and server responses to them give their final status plus, for a successful
 * CREATE, its action.
 */
#include "smb2/answer.h"

#include "smb2/status.h"

namespace tov::smb2 {

namespace {

bool Answered(std::uint16_t command) { return NamesFile(command) || command == kSmb2TreeConnect; }

}  // namespace

bool AwaitsAnswer(const Message& message) {
  return !message.FromServer() && message.HeaderRead() && Answered(message.header.Command);
}

std::optional<Answer> AnswerOf(const Message& message) {
  if (!message.FromServer() || !message.HeaderRead() || !Answered(message.header.Command)) return std::nullopt;
  const std::uint32_t status = message.header.Status;
  // An async interim STATUS_PENDING is skipped; a pending status without the async flag counts as
  // the answer.
  if (status == kStatusPending && (message.header.Flags & kSmb2FlagsAsyncCommand) != 0) return std::nullopt;
  Answer answer{status, std::nullopt};
  if (const auto* create = std::get_if<CreateResponse>(&message.body);
      create != nullptr && status == kStatusSuccess && create->create_action <= 3) {
    answer.create_action = static_cast<CreateAction>(create->create_action);
  }
  return answer;
}

const char* CreateActionName(CreateAction action) {
  switch (action) {
    case CreateAction::Superseded: return "superseded";
    case CreateAction::Opened: return "opened";
    case CreateAction::Created: return "created";
    case CreateAction::Overwritten: return "overwritten";
  }
  return "";
}

}  // namespace tov::smb2
