// The three kinds of data-log line: Connect (a client asks for a share),
// share-level Access (the server grants it) and file-level Access (a file is
// opened, renamed or deleted). Each line is echoed to the console at trace
// level 5 just before it is written.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/wtext.h"
#include "tracking/access_table.h"

// The time of the frame that caused a line: its local-time text and the
// microseconds of the capture time.
struct TOV_RecordTime {
  const tov::WText<64>& TimeText;
  std::int32_t PacketUsec;
};

void TOV_ConnectRecordWrite(const TOV_AccessInfo_ST& entry, const TOV_RecordTime& time);
void TOV_ShareAccessRecordWrite(const TOV_AccessInfo_ST& entry, const TOV_RecordTime& time);
// `kind` indexes FileAccessStatus; the last column is SharePath followed by
// sBuffer.
void TOV_FileAccessRecordWrite(const TOV_AccessInfo_ST& entry, const TOV_RecordTime& time, std::int32_t kind,
                               const tov::WText<384>& sBuffer);
// The same line for a share path and name of any length, each written whole.
void TOV_FileAccessRecordWrite(const TOV_AccessInfo_ST& entry, const TOV_RecordTime& time, std::int32_t kind,
                               std::u16string_view SharePath, std::u16string_view sBuffer);
