// Records as values: the data-log CSV line, its quoting, and the JSON Lines
// log beside it, read back the way their readers read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/utf.h"
#include "logs/logs.h"
#include "logs/record.h"
#include "server/file_probe.h"
#include "smb2/status.h"
#include "support/log_files.h"
#include "tracking/records.h"

namespace tov {

namespace {

using namespace tov::test;

// Used both as PacketTime and as the source of TimeText, so the CSV's leading time and the JSON
// "time" come from this one instant.
constexpr std::int64_t kPacketSec = 1700000100;  // 2023/11/14 22:15:00 UTC

// Formats `sec` in the local zone as "YYYYMMDD HH:MM:SS", the form kHead starts with. It reads TZ,
// so a ScopedZone must be set before the call for the text to match the writer's.
std::u16string LocalTimeText(std::int64_t sec) {
  const auto t = static_cast<time_t>(sec);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d %H:%M:%S", &tm);
  return tov::ToUtf16(text);
}

// The local time zone, for the life of the object.
class ScopedZone {
 public:
  // tzset runs after TZ changes so that localtime_r and the log writer read the new zone; without
  // it the previous zone could stay in effect.
  explicit ScopedZone(const char* tz) : env_(std::in_place, "TZ", tz) { tzset(); }
  ~ScopedZone() {
    // The ScopedEnv ends before tzset, so the zone is re-read from the restored environment and
    // not from the test's.
    env_.reset();
    tzset();
  }

 private:
  // An optional, so the destructor can end it at a chosen point, ahead of tzset.
  std::optional<ScopedEnv> env_;
};

// The logs of LogFiles plus a JSON log beside them.
class Records : public ::testing::Test {
 protected:
  Records() {
    // Saves the whole global path and points the JSON log into json_, so each test writes its own
    // JSON Lines file; the destructor copies the saved bytes back.
    std::memcpy(saved_json_, logs::JsonLogPath, sizeof saved_json_);
    std::snprintf(logs::JsonLogPath, sizeof logs::JsonLogPath, "%s", json_.File("records.json").c_str());
  }
  ~Records() override { std::memcpy(logs::JsonLogPath, saved_json_, sizeof saved_json_); }

  // A file-level record with every field set; the texts stay in `texts`.
  logs::Record FileRecord(std::u16string_view share_path, std::u16string_view name) {
    time_text_ = LocalTimeText(kPacketSec);
    logs::Record r{};
    r.Level = logs::RecordLevel::File;
    r.TimeText = time_text_;
    // Shows up as the ".000005" fraction in kHead and in the JSON time.
    r.PacketUsec = 5;
    r.PacketTime = kPacketSec;
    r.ProcessId = 65279;
    // The largest unsigned 64-bit and 32-bit values, so the full-width numbers must pass through
    // whole; JSON carries session_id as a string.
    r.SessionId = 18446744073709551615ull;
    r.TreeId = 4294967295u;
    r.ServerIp = u"10.0.0.1";
    r.ServerPort = u"445";
    r.ClientIp = u"10.0.0.2";
    r.ClientPort = u"50000";
    r.ClientComputerName = u"pc1";
    r.ClientUserName = u"alice";
    r.SecondsIdle = 7;
    r.SecondsExists = 99;
    r.AccessKind = u"View";
    r.SharePath = share_path;
    r.Name = name;
    // Name and File start equal. Tests change one or the other: the CSV path column is SharePath
    // followed by Name, while the JSON "file" comes from File.
    r.File = name;
    return r;
  }

  std::string Json() const { return ReadFile(json_.File("records.json")); }
  // Used to remove the JSON log between cases, so that each parse sees one line.
  std::string JsonPath() const { return json_.File("records.json"); }

  LogFiles logs_;
  TempDir json_;

 private:
  // Sized kLogPathSize to match the global array that memcpy copies whole.
  char saved_json_[logs::kLogPathSize];
  std::u16string time_text_;
};

// The columns FileRecord fixes under UTC, up to the client port; each case adds the rest, from the
// computer name to the path.
const std::string kHead = "20231114 22:15:00.000005,Access,65279,18446744073709551615,4294967295,10.0.0.1,445,"
                          "10.0.0.2,50000,";

// Only a field holding a comma or a double quote is quoted; whatever could
// split a line is a "?" first, so it never needs quotes.
TEST_F(Records, CsvQuotesOnlyTheFieldsThatNeedIt) {
  // UTC, so the writer's time agrees with kHead's 22:15:00.
  const ScopedZone utc("UTC");
  const struct {
    std::u16string user;
    std::u16string name;
    std::string written;  // user to path column
  } cases[] = {
      {u"alice", u"plain.txt", "pc1,alice,7,99,View,/s/plain.txt"},
      {u"alice", u"a, b.txt", "pc1,alice,7,99,View,\"/s/a, b.txt\""},
      {u"alice", u"say \"hi\".txt", "pc1,alice,7,99,View,\"/s/say \"\"hi\"\".txt\""},
      {u"alice", u"\"", "pc1,alice,7,99,View,\"/s/\"\"\""},
      {u"alice", u"cr\rlf\n\x1F\x7F.txt", "pc1,alice,7,99,View,/s/cr?lf???.txt"},
      {u"alice", u"nel\u0085ls\u2028ps\u2029.txt", "pc1,alice,7,99,View,/s/nel?ls?ps?.txt"},
      {u"alice", u"line,\r\nend.txt", "pc1,alice,7,99,View,\"/s/line,??end.txt\""},
      {u"DOM\\smith, jr", u"x.txt", "pc1,\"DOM\\smith, jr\",7,99,View,/s/x.txt"},
      {u"alice", u"\u65E5\u672C,\U0001F600.txt", "pc1,alice,7,99,View,\"/s/\xE6\x97\xA5\xE6\x9C\xAC,\xF0\x9F\x98\x80.txt\""},
  };
  // Every record is appended to one data log, so the expected text is every case joined, each
  // ended by CRLF.
  std::string expected;
  for (const auto& c : cases) {
    logs::Record r = FileRecord(u"/s/", c.name);
    r.ClientUserName = c.user;
    EXPECT_EQ(logs::WriteRecord(r), 0);
    expected += kHead + c.written + "\r\n";
  }
  EXPECT_EQ(logs_.Data(), expected);
}

// Names of the protocol's full length, and a rename of two of them, are
// written whole.
TEST_F(Records, LongNamesAreNeverCut) {
  // 32767 UTF-16 units; the rename joins two such names with " >> ", 65538 units in all.
  const std::u16string longest(32767, u'n');
  const std::u16string rename = longest + u" >> " + std::u16string(32767, u'm');
  logs::Record r = FileRecord(u"/srv/share/", longest);
  logs::WriteRecord(r);
  r.AccessKind = u"Rename";
  r.Name = rename;
  r.File = longest;
  // Skips the 32767 'n's and the 4-character separator, leaving exactly the 'm's.
  r.RenameTo = std::u16string_view(rename).substr(32767 + 4);
  logs::WriteRecord(r);
  const std::string data = logs_.Data();
  const std::string first = "/srv/share/" + std::string(32767, 'n') + "\r\n";
  const std::string second = "/srv/share/" + std::string(32767, 'n') + " >> " + std::string(32767, 'm') + "\r\n";
  // Exactly two line feeds means neither record was split or cut into extra lines.
  ASSERT_EQ(std::count(data.begin(), data.end(), '\n'), 2);
  // find("\r\n") + 2 is the end of the first line; stepping back first.size() bytes checks that
  // the line ends with the whole path.
  EXPECT_EQ(data.substr(data.find("\r\n") + 2 - first.size(), first.size()), first);
  EXPECT_TRUE(data.ends_with(second));

  const auto lines = Json();
  const auto json_second = nlohmann::json::parse(lines.substr(lines.find('\n') + 1));
  EXPECT_EQ(json_second["file"], std::string(32767, 'n'));
  EXPECT_EQ(json_second["rename_to"], std::string(32767, 'm'));
}

// The JSON object of a record: the CSV fields by name, typed, with the
// local offset in the time; null where the CSV column is empty.
TEST_F(Records, JsonLineNamesEveryField) {
  // A POSIX TZ offset counts west as positive. "XST+3:30" gives 22:15 - 3:30 = 18:45 at -03:30,
  // and "YST-9" gives 22:15 + 9h = 07:15 the next day at +09:00.
  const struct {
    const char* tz;
    const char* time;
    const char* csv_time;
  } zones[] = {
      {"UTC", "2023-11-14T22:15:00.000005+00:00", "20231114 22:15:00.000005"},
      {"XST+3:30", "2023-11-14T18:45:00.000005-03:30", "20231114 18:45:00.000005"},
      {"YST-9", "2023-11-15T07:15:00.000005+09:00", "20231115 07:15:00.000005"},
  };
  for (const auto& zone : zones) {
    const ScopedZone tz(zone.tz);
    // Both logs are removed, so the parse sees a single JSON line and the CSV starts with this
    // zone's time.
    fs::remove(JsonPath());
    fs::remove(logs::DataLogPath);
    // The quote, backslash, LF and U+2028 must come out escaped in the JSON, not replaced as they
    // are in the CSV.
    logs::Record r = FileRecord(u"\\\\srv\\docs\\", u"a\"\\\n\u2028.txt");
    r.Share = u"docs";
    // With Connect, tree_id comes out null although TreeId is set. Without an answer, status and
    // create_action are null.
    r.Level = logs::RecordLevel::Connect;
    r.AccessKind = {};
    r.File = {};
    // An empty computer name gives "" in JSON, while empty AccessKind and File give null.
    r.ClientComputerName = {};
    logs::WriteRecord(r);
    const auto json = nlohmann::json::parse(Json());
    // nlohmann::json keeps object keys sorted, so the expected text lists the fields
    // alphabetically.
    EXPECT_EQ(json.dump(),
              std::string("{\"client_ip\":\"10.0.0.2\",\"client_name\":\"\",\"client_port\":50000,\"create_action\":null,\"file\":null,"
                          "\"kind\":null,\"path\":\"\\\\\\\\srv\\\\docs\\\\a\\\"\\\\\\n\xE2\x80\xA8.txt\",\"process_id\":65279,"
                          "\"record\":\"Connect\",\"rename_to\":null,\"seconds_exists\":99,\"seconds_idle\":7,"
                          "\"server_ip\":\"10.0.0.1\",\"server_port\":445,\"session_id\":\"18446744073709551615\","
                          "\"share\":\"docs\",\"status\":null,\"time\":\"") +
                  zone.time + "\",\"tree_id\":null,\"user\":\"alice\"}")
        << zone.tz;
    EXPECT_TRUE(logs_.Data().starts_with(zone.csv_time)) << zone.tz;
  }
  // The check reads the raw file, so the writer must escape U+2028 itself, not only produce JSON
  // that parses.
  EXPECT_EQ(Json().find("\xE2\x80\xA8"), std::string::npos) << "U+2028 is escaped in the file";
}

// What tracking builds from an entry: the share's name from a network
// path, and a Rename's old and new name.
TEST_F(Records, EntryRecordsCarryShareFileAndRenameTo) {
  const ScopedZone utc("UTC");
  AccessEntry e{};
  e.SessionId = 1;
  // A network path: the share's name is taken from its second part, "Team Docs"; for "/srv/team/"
  // below, share is null.
  e.SharePath.assign(u"\\\\fs01\\Team Docs\\");
  const tov::WText<64> time_text(LocalTimeText(kPacketSec));
  const RecordTime at{time_text, 5, kPacketSec};
  WriteConnectRecord(e, at);
  WriteShareAccessRecord(e, at);
  WriteFileAccessRecord(e, at, kKindOpen, u"sub/a.txt");
  e.SharePath.assign(u"/srv/team/");
  // With the " >> " form, the JSON splits the text into file "old.txt" and rename_to "new.txt",
  // while path keeps the joined text.
  WriteFileAccessRecord(e, at, kKindRename, u"old.txt >> new.txt");
  // A Rename given a path and a single name fills only rename_to.
  WriteFileAccessRecord(e, at, kKindRename, u"/srv/team/", u"only-new.txt");
  WriteFileAccessRecord(e, at, kKindDelete, u"/srv/team/", u"gone.txt");

  std::vector<std::string> got;
  const std::string json = Json();
  // Walks the JSON Lines file a line at a time; end + 1 steps past each '\n'.
  for (std::size_t at_line = 0; at_line < json.size();) {
    const std::size_t end = json.find('\n', at_line);
    const auto j = nlohmann::json::parse(json.substr(at_line, end - at_line));
    // dump() shows null distinctly from a string, so the expected lines tell a missing field from
    // an empty one.
    got.push_back(j["record"].get<std::string>() + "|" + j["kind"].dump() + "|" + j["share"].dump() + "|" +
                  j["file"].dump() + "|" + j["rename_to"].dump() + "|" + j["path"].get<std::string>());
    at_line = end + 1;
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Connect|null|\"Team Docs\"|null|null|\\\\fs01\\Team Docs\\",
                     "Access|null|\"Team Docs\"|null|null|\\\\fs01\\Team Docs\\",
                     "Access|\"Open\"|\"Team Docs\"|\"sub/a.txt\"|null|\\\\fs01\\Team Docs\\sub/a.txt",
                     "Access|\"Rename\"|null|\"old.txt\"|\"new.txt\"|/srv/team/old.txt >> new.txt",
                     "Access|\"Rename\"|null|null|\"only-new.txt\"|/srv/team/only-new.txt",
                     "Access|\"Delete\"|null|\"gone.txt\"|null|/srv/team/gone.txt",
                 }));
}

// The server's answer reaches the JSON log; a refused request leaves the
// data log only when the administrator asked for that.
TEST_F(Records, AnswerInJsonAndRefusedSkippedOnlyWhenAsked) {
  namespace smb2 = tov::smb2;
  const ScopedZone utc("UTC");
  AccessEntry e{};
  e.SharePath.assign(u"/srv/team/");
  const tov::WText<64> time_text(LocalTimeText(kPacketSec));
  const RecordTime at{time_text, 5, kPacketSec};
  // Each case has the answer, SkipRefusedRequests, the JSON status and create_action, and whether
  // the name reaches the data log. With skipping on, ACCESS_DENIED and the unnamed code are
  // dropped, while BUFFER_OVERFLOW and SUCCESS stay.
  const struct {
    std::optional<smb2::Answer> answer;
    bool skip;
    const char* status;
    const char* create_action;
    bool in_data_log;
  } cases[] = {
      {std::nullopt, true, "null", "null", true},
      {smb2::Answer{smb2::kStatusSuccess, smb2::CreateAction::Created}, true, "\"STATUS_SUCCESS\"", "\"created\"", true},
      {smb2::Answer{smb2::kStatusObjectNameNotFound, std::nullopt}, false, "\"STATUS_OBJECT_NAME_NOT_FOUND\"",
       "null", true},
      {smb2::Answer{smb2::kStatusAccessDenied, std::nullopt}, true, "\"STATUS_ACCESS_DENIED\"", "null", false},
      {smb2::Answer{0xC0009898, std::nullopt}, true, "\"0xC0009898\"", "null", false},
      {smb2::Answer{smb2::kStatusBufferOverflow, std::nullopt}, true, "\"STATUS_BUFFER_OVERFLOW\"", "null", true},
  };
  for (const auto& c : cases) {
    fs::remove(JsonPath());
    fs::remove(logs::DataLogPath);
    // The flag is global, so it is cleared right after the write and the later cases and tests
    // start from false.
    logs::SkipRefusedRequests = c.skip;
    WriteFileAccessRecord(e, at, kKindNotFind, u"a.txt", c.answer ? &*c.answer : nullptr);
    logs::SkipRefusedRequests = false;
    const auto json = nlohmann::json::parse(Json());
    EXPECT_EQ(json["status"].dump(), c.status);
    EXPECT_EQ(json["create_action"].dump(), c.create_action) << c.status;
    EXPECT_EQ(logs_.Data().find("a.txt") != std::string::npos, c.in_data_log) << c.status;
  }
}

// Python's csv module and pandas split every line into the 15 columns and
// read the names back exactly; Python's json reads the same records with
// the same values, field by field.
constexpr const char* kReadBack = R"PY(
import csv, datetime, json, re, sys
import pandas
data, jsonl, expected = sys.argv[1], sys.argv[2], json.load(open(sys.argv[3], encoding='utf-8'))
problems = []
with open(data, newline='', encoding='utf-8') as f:
    rows = list(csv.reader(f))
if len(rows) != len(expected):
    problems.append('csv rows %d' % len(rows))
for row, exp in zip(rows, expected):
    if len(row) != 15: problems.append('csv columns %d: %r' % (len(row), row))
    elif row[14] != exp['path'] or row[10] != exp['user']: problems.append('csv values %r' % row)
frame = pandas.read_csv(data, header=None, dtype=str, keep_default_na=False, encoding='utf-8')
if frame.shape != (len(expected), 15): problems.append('pandas shape %r' % (frame.shape,))
elif list(frame[14]) != [e['path'] for e in expected]: problems.append('pandas paths')
unsafe = re.compile('[\x00-\x1f\x7f\x85\u2028\u2029]')
with open(jsonl, encoding='utf-8') as f:
    objects = [json.loads(line) for line in f]
names = ['time', 'record', 'process_id', 'session_id', 'tree_id', 'server_ip', 'server_port', 'client_ip',
         'client_port', 'client_name', 'user', 'seconds_idle', 'seconds_exists', 'kind', 'path']
for obj, row in zip(objects, rows):
    t = datetime.datetime.fromisoformat(obj['time'])
    as_csv = [t.strftime('%Y%m%d %H:%M:%S') + '.%06d' % t.microsecond] + [
        '' if obj[n] is None else unsafe.sub('?', str(obj[n])) for n in names[1:]]
    if as_csv != row: problems.append('json %r != csv %r' % (as_csv, row))
print('\n'.join(problems) if problems else 'OK')
)PY";

TEST_F(Records, CsvAndJsonReadBackByPythonAgree) {
  // Commas, quotes, CRLF, line separators, CJK and an emoji (a surrogate pair), a lone comma, and
  // a 10002-unit name with a comma and a quote in its middle.
  const std::u16string names[] = {
      u"plain.txt",
      u"a file with spaces, and commas, too.txt",
      u"say \"hi\", then \"bye\".txt",
      u"two\r\nlines.txt",
      u"nel\u0085ls\u2028ps\u2029.txt",
      u"\u65E5\u672C\u8A9E,\"\u6DF7\u5728\".docx \U0001F600",
      u",",
      std::u16string(5000, u'x') + u",\"" + std::u16string(5000, u'y'),
  };
  nlohmann::json expected = nlohmann::json::array();
  for (const std::u16string& name : names) {
    logs::Record r = FileRecord(u"/srv/share/", name);
    // Backslash, comma and quotes force the user column to be quoted as well.
    r.ClientUserName = u"DOM\\smith, \"jr\"";
    logs::WriteRecord(r);
    std::u16string shown = u"/srv/share/" + name;
    // Mirrors the script's `unsafe` pattern: units below 0x20, DEL, NEL, U+2028 and U+2029 become
    // '?'. Surrogates are above these values and stay.
    for (char16_t& c : shown) {
      if (c < 0x20 || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029) c = u'?';
    }
    expected.push_back({{"path", tov::ToUtf8(shown)}, {"user", "DOM\\smith, \"jr\""}});
  }
  WriteFile(json_.path() / "expected.json", expected.dump());
  WriteFile(json_.path() / "read_back.py", kReadBack);
  // Both output streams go to result.txt, so a failure shows the script's own message.
  const std::string cmd = "/usr/bin/python3 '" + json_.File("read_back.py") + "' '" + logs::DataLogPath + "' '" + JsonPath() +
                          "' '" + json_.File("expected.json") + "' >'" + json_.File("result.txt") + "' 2>&1";
  // The script exits 0 even when values differ; it lists problems instead, so the second check
  // requires the output to be exactly "OK".
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadFile(json_.path() / "result.txt");
  EXPECT_EQ(ReadFile(json_.path() / "result.txt"), "OK\n");
}

}  // namespace

}  // namespace tov
