// The three kinds of data-log record, built from an access-table entry:
// Connect (a client asks for a share), share-level Access (the server grants
// it) and file-level Access (a file is opened, renamed or deleted). Each is
// echoed to the console at trace level 5 just before it is written.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/wtext.h"
#include "smb2/answer.h"
#include "tracking/access_table.h"

namespace tov {

// The time of the frame that caused a record: its local-time text, the
// microseconds and the seconds of the capture time.
struct RecordTime {
  const tov::WText<64>& TimeText;
  std::int32_t PacketUsec;
  std::int64_t PacketTime;
};

void WriteConnectRecord(const AccessEntry& entry, const RecordTime& time);
void WriteShareAccessRecord(const AccessEntry& entry, const RecordTime& time);
// `kind` indexes FileAccessStatus; the path is the entry's SharePath
// followed by sBuffer, whole whatever its length. `answer`: what the server
// answered the request, when its response was seen.
void WriteFileAccessRecord(const AccessEntry& entry, const RecordTime& time, std::int32_t kind,
                               std::u16string_view sBuffer, const tov::smb2::Answer* answer = nullptr);
// The same with another share path; a Rename's name may be "old >> new".
void WriteFileAccessRecord(const AccessEntry& entry, const RecordTime& time, std::int32_t kind,
                               std::u16string_view share_path, std::u16string_view name,
                               const tov::smb2::Answer* answer = nullptr);

}  // namespace tov
