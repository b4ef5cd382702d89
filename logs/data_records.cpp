#include "logs/data_records.h"

#include <array>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/utf.h"
#include "logs/logs.h"
#include "server/file_probe.h"

namespace {

// Names reach the data log as clients sent them; a line end inside one would
// forge a record, so every control character is written as "?". Commas stay:
// the columns are unquoted by design.
constexpr bool IsControl(char16_t c) { return c < 0x20 || c == 0x7F; }

template <std::size_t N>
tov::Utf8Text<N> RecordText(const tov::WText<N>& text) {
  std::array<char16_t, N> units{};
  const std::u16string_view v = text.view();
  for (std::size_t i = 0; i < v.size(); ++i) units[i] = IsControl(v[i]) ? u'?' : v[i];
  return tov::Utf8Text<N>(std::u16string_view(units.data(), v.size()));
}

// The UTF-8 text values of one line, in column order.
struct RecordTexts {
  explicit RecordTexts(const TOV_AccessInfo_ST& e, const TOV_RecordTime& t)
      : TimeText(RecordText(t.TimeText)),
        SV_IP(RecordText(e.SV_IP)),
        SV_Port(RecordText(e.SV_Port)),
        CL_IP(RecordText(e.CL_IP)),
        CL_Port(RecordText(e.CL_Port)),
        ClientComputerName(RecordText(e.ClientComputerName)),
        ClientUserName(RecordText(e.ClientUserName)),
        SharePath(RecordText(e.SharePath)) {}
  tov::Utf8Text<64> TimeText;
  tov::Utf8Text<128> SV_IP, SV_Port, CL_IP, CL_Port, ClientComputerName, ClientUserName;
  tov::Utf8Text<384> SharePath;
};

// A line holds at most these many UTF-16 units (a file-level one the most): its texts at full
// capacity, plus the numbers (10 + 20 + 10 + 20 + 20 digits), time point and
// micro digits, "Access", 14 commas and the line end, with room to spare.
constexpr std::size_t kLineUnits = 63 + 6 * 127 + 2 * 383 + 7 + 80 + 8 + 6 + 14 + 1 + 64;
static_assert(kLineUnits > PRN_BUF_SIZE);
std::array<char, 3 * kLineUnits + 1> g_line_bytes;
std::array<char16_t, kLineUnits + 1> g_line_units;

// Formats one line, UTF-8, whole.
std::string_view FormatLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string_view FormatLine(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(g_line_bytes.data(), g_line_bytes.size(), fmt, args);
  va_end(args);
  const std::size_t bytes = n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), g_line_bytes.size() - 1);
  return std::string_view(g_line_bytes.data(), bytes);
}

void Echo(std::string_view line) {
  TOV_CONSOLE_TRACE(5, "> %.*s", static_cast<int>(line.size()), line.data());
}

// Whole: through PRN_BUF when it fits, else from a buffer of its own size.
// A line cut at PRN_BUF would lose its line end and run into the next
// record, so no record is ever cut.
void WriteWhole(std::string_view line) {
  const std::size_t units = tov::Utf8ToUtf16(line, g_line_units.data(), g_line_units.size());
  if (units < PRN_BUF_SIZE) {
    std::memcpy(PRN_BUF, g_line_units.data(), (units + 1) * sizeof(char16_t));
    DATA_PRINT(PRN_BUF);
  } else {
    DATA_PRINT(g_line_units.data());
  }
}

unsigned long long U64(std::uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

void TOV_ConnectRecordWrite(const TOV_AccessInfo_ST& e, const TOV_RecordTime& time) {
  const RecordTexts t(e, time);
  const std::string_view line =
      FormatLine("%s.%.6d,Connect,%u,%llu,,%s,%s,%s,%s,%s,%s,%llu,%llu,,%s\n", t.TimeText.c_str(), time.PacketUsec,
                 e.ProcessId, U64(e.SessionId), t.SV_IP.c_str(), t.SV_Port.c_str(), t.CL_IP.c_str(),
                 t.CL_Port.c_str(), t.ClientComputerName.c_str(), t.ClientUserName.c_str(), U64(e.SecondsIdle),
                 U64(e.SecondsExists), t.SharePath.c_str());
  Echo(line);
  WriteWhole(line);
}

void TOV_ShareAccessRecordWrite(const TOV_AccessInfo_ST& e, const TOV_RecordTime& time) {
  const RecordTexts t(e, time);
  // The echo has no empty access-kind column: 14 columns against the line's 15.
  TOV_CONSOLE_TRACE(5, "> %s.%.6d,Access,%u,%llu,%u,%s,%s,%s,%s,%s,%s,%llu,%llu,%s\n", t.TimeText.c_str(),
                    time.PacketUsec, e.ProcessId, U64(e.SessionId), e.TreeId, t.SV_IP.c_str(), t.SV_Port.c_str(),
                    t.CL_IP.c_str(), t.CL_Port.c_str(), t.ClientComputerName.c_str(), t.ClientUserName.c_str(),
                    U64(e.SecondsIdle), U64(e.SecondsExists), t.SharePath.c_str());
  WriteWhole(FormatLine("%s.%.6d,Access,%u,%llu,%u,%s,%s,%s,%s,%s,%s,%llu,%llu,,%s\n", t.TimeText.c_str(),
                          time.PacketUsec, e.ProcessId, U64(e.SessionId), e.TreeId, t.SV_IP.c_str(),
                          t.SV_Port.c_str(), t.CL_IP.c_str(), t.CL_Port.c_str(), t.ClientComputerName.c_str(),
                          t.ClientUserName.c_str(), U64(e.SecondsIdle), U64(e.SecondsExists), t.SharePath.c_str()));
}

void TOV_FileAccessRecordWrite(const TOV_AccessInfo_ST& e, const TOV_RecordTime& time, std::int32_t kind,
                               const tov::WText<384>& sBuffer) {
  const RecordTexts t(e, time);
  const auto name = RecordText(sBuffer);
  const tov::Utf8Text<8> kind_name(AccessKindName(kind));
  const std::string_view line =
      FormatLine("%s.%.6d,Access,%u,%llu,%u,%s,%s,%s,%s,%s,%s,%llu,%llu,%s,%s%s\n", t.TimeText.c_str(),
                 time.PacketUsec, e.ProcessId, U64(e.SessionId), e.TreeId, t.SV_IP.c_str(), t.SV_Port.c_str(),
                 t.CL_IP.c_str(), t.CL_Port.c_str(), t.ClientComputerName.c_str(), t.ClientUserName.c_str(),
                 U64(e.SecondsIdle), U64(e.SecondsExists), kind_name.c_str(), t.SharePath.c_str(), name.c_str());
  Echo(line);
  WriteWhole(line);
}

void TOV_FileAccessRecordWrite(const TOV_AccessInfo_ST& e, const TOV_RecordTime& time, std::int32_t kind,
                               std::u16string_view SharePath, std::u16string_view sBuffer) {
  const RecordTexts t(e, time);
  const tov::Utf8Text<8> kind_name(AccessKindName(kind));
  std::u16string path(SharePath);
  path.append(sBuffer);
  for (char16_t& c : path) c = IsControl(c) ? u'?' : c;
  std::string line(FormatLine("%s.%.6d,Access,%u,%llu,%u,%s,%s,%s,%s,%s,%s,%llu,%llu,%s,", t.TimeText.c_str(),
                              time.PacketUsec, e.ProcessId, U64(e.SessionId), e.TreeId, t.SV_IP.c_str(),
                              t.SV_Port.c_str(), t.CL_IP.c_str(), t.CL_Port.c_str(), t.ClientComputerName.c_str(),
                              t.ClientUserName.c_str(), U64(e.SecondsIdle), U64(e.SecondsExists), kind_name.c_str()));
  line.append(tov::ToUtf8(path)).append("\n");
  Echo(line);
  DATA_PRINT(tov::ToUtf16(line).c_str());
}
