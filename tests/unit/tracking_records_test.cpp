/*
 * Checks the data log lines written by WriteConnectRecord, WriteShareAccessRecord and
 * WriteFileAccessRecord against exact text. The DataRecords fixture fills one AccessEntry, and
 * each test changes only the fields it needs, writes records at fixed times built by At, and
 * compares DataLog() byte for byte. The tests cover column layout, joining and quoting paths,
 * control characters, lines longer than logs::kFormatBufferSize, and the echo to standard output
 * at trace level 5.
 */
#include <gtest/gtest.h>

#include <string>

#include "logs/logs.h"
#include "server/file_probe.h"
#include "tracking/records.h"
#include "tracking_fixture.h"

namespace tov {

namespace {

using tov::test::TrackingTest;

class DataRecords : public TrackingTest {
 protected:
  DataRecords() {
    e.State = kEntryInUse;
    e.ProcessId = 65279;
    // The largest 64-bit and 32-bit values, so the expected lines show that ids are written in
    // full as unsigned decimals.
    e.SessionId = 18446744073709551615ull;
    e.TreeId = 4294967295u;
    e.ServerIp.assign(u"10.0.0.1");
    e.ServerPort.assign(u"445");
    e.ClientIp.assign(u"10.0.0.2");
    e.ClientPort.assign(u"50000");
    e.ClientComputerName.assign(u"pc1");
    e.ClientUserName.assign(u"alice");
    // Neither ClusterNodeName nor Dialect appears in any expected line below, so records do not
    // carry them.
    e.ClusterNodeName.assign(u"node-not-written");
    e.Dialect.assign(u"3.1.1");
    e.SecondsIdle = 7;
    e.SecondsExists = 99;
    time_text.assign(u"20231114 22:15:00");
  }
  // Every record here shares one second of time text and differs only in microseconds, written as
  // six digits: 5 becomes .000005 and 999999 stays .999999.
  RecordTime At(std::int32_t usec) const { return {time_text, usec}; }

  AccessEntry e{};
  tov::WText<64> time_text;
};

constexpr const char* kMiddle = "65279,18446744073709551615";
constexpr const char* kEnds = "10.0.0.1,445,10.0.0.2,50000,pc1,alice,7,99";

TEST_F(DataRecords, LinesHaveFifteenColumnsByteForByte) {
  const std::string mid = kMiddle, ends = kEnds;
  e.SharePath.assign(u"\\\\srv\\share\\");
  WriteConnectRecord(e, At(5));
  WriteShareAccessRecord(e, At(0));
  e.SharePath.assign(u"/srv/share/");
  WriteFileAccessRecord(e, At(123), kKindView, u"docs/a, b.txt");
  WriteFileAccessRecord(e, At(999999), kKindRename, u"");
  e.SharePath.clear();
  WriteShareAccessRecord(e, At(5));
  WriteFileAccessRecord(e, At(5), kKindNotFind, u"docs/a.txt");
  // Connect leaves the tree id column empty while Access writes it, and share-level lines leave
  // the kind column empty. A file line joins SharePath and the name with nothing between, quotes
  // the whole path when it holds a comma, and writes SharePath alone when the name is empty. With
  // SharePath cleared, a share line writes an empty path and a file line writes the name alone.
  EXPECT_EQ(DataLog(),
            "20231114 22:15:00.000005,Connect," + mid + ",," + ends + ",,\\\\srv\\share\\\r\n" +
                "20231114 22:15:00.000000,Access," + mid + ",4294967295," + ends + ",,\\\\srv\\share\\\r\n" +
                "20231114 22:15:00.000123,Access," + mid + ",4294967295," + ends + ",View,\"/srv/share/docs/a, b.txt\"\r\n" +
                "20231114 22:15:00.999999,Access," + mid + ",4294967295," + ends + ",Rename,/srv/share/\r\n" +
                "20231114 22:15:00.000005,Access," + mid + ",4294967295," + ends + ",,\r\n" +
                "20231114 22:15:00.000005,Access," + mid + ",4294967295," + ends + ",NotFind,docs/a.txt\r\n");
}

TEST_F(DataRecords, ControlCharactersInTextValuesAreWrittenAsQuestionMarks) {
  e.ClientUserName.assign(u"ali\r\nce");
  e.ClientComputerName.assign(u"p\tc\x1F");
  e.SharePath.assign(u"/srv/\x7Fshare/");
  // The name holds a CR LF followed by text shaped like a record, which must stay inside this one
  // line. Each control character, DEL included, becomes one question mark, and the quotes come
  // only from the commas.
  WriteFileAccessRecord(e, At(1), kKindWrite, u"a\r\n20231114 22:15:00.000001,Access,x");
  WriteConnectRecord(e, At(1));
  EXPECT_EQ(DataLog(),
            "20231114 22:15:00.000001,Access,65279,18446744073709551615,4294967295,10.0.0.1,445,10.0.0.2,50000,"
            "p?c?,ali??ce,7,99,Write,\"/srv/?share/a??20231114 22:15:00.000001,Access,x\"\r\n"
            "20231114 22:15:00.000001,Connect,65279,18446744073709551615,,10.0.0.1,445,10.0.0.2,50000,"
            "p?c?,ali??ce,7,99,,/srv/?share/\r\n");
}

TEST_F(DataRecords, ShareLinesLongerThanTheMessageBufferAreWrittenWhole) {
  for (auto* field : {&e.ServerIp, &e.ServerPort, &e.ClientIp, &e.ClientPort, &e.ClientComputerName, &e.ClientUserName}) {
    field->assign(std::u16string(127, u'x'));
  }
  // Two leading backslashes, 380 characters and a closing one: 383 UTF-16 units.
  e.SharePath.assign(u"\\\\" + std::u16string(380, u's') + u"\\");
  WriteConnectRecord(e, At(1));
  WriteShareAccessRecord(e, At(2));
  const std::string x = std::string(127, 'x');
  const std::string texts = x + "," + x + "," + x + "," + x + "," + x + "," + x + ",7,99,,\\\\" + std::string(380, 's') + "\\\r\n";
  const std::string connect = "20231114 22:15:00.000001,Connect,65279,18446744073709551615,," + texts;
  // If the line fitted the buffer, passing would not show that long lines are written whole.
  ASSERT_GT(connect.size(), logs::kFormatBufferSize);
  EXPECT_EQ(DataLog(), connect + "20231114 22:15:00.000002,Access,65279,18446744073709551615,4294967295," + texts);
}

TEST_F(DataRecords, AFileLevelLineLongerThanTheMessageBufferIsWrittenWhole) {
  const std::u16string path = u"/" + std::u16string(381, u'p') + u"/";
  const std::u16string name = std::u16string(382, u'n') + u"\u00E9";  // ends in a two-byte UTF-8 character
  e.ClientUserName.assign(std::u16string(127, u'u'));
  e.ClientComputerName.assign(std::u16string(31, u'c'));
  e.SharePath.assign(path);
  WriteFileAccessRecord(e, At(1), kKindView, name);
  const std::string expected = "20231114 22:15:00.000001,Access,65279,18446744073709551615,4294967295,10.0.0.1,445,"
                               "10.0.0.2,50000," + std::string(31, 'c') + "," + std::string(127, 'u') + ",7,99,View,/" + std::string(381, 'p') +
                               "/" + std::string(382, 'n') + "\xC3\xA9\r\n";
  ASSERT_GT(expected.size() - 1, logs::kFormatBufferSize) << "in UTF-16 units the line is one shorter than in bytes";
  EXPECT_EQ(DataLog(), expected);
}

TEST_F(DataRecords, LevelFiveEchoesEachLineAndTheShareLevelEchoHasFourteenColumns) {
  e.SharePath.assign(u"\\\\srv\\share\\");
  const auto write_all = [&] {
    WriteConnectRecord(e, At(5));
    WriteShareAccessRecord(e, At(5));
    WriteFileAccessRecord(e, At(5), kKindOpen, u"a\r.txt");
  };
  tov::logs::SetTraceLevel(5);
  tov::test::StdoutCapture loud(dir / "out5.txt");
  write_all();
  const std::string echoed = loud.Finish();
  // At level 4 the same three writes print nothing to standard output.
  tov::logs::SetTraceLevel(4);
  tov::test::StdoutCapture quiet(dir / "out4.txt");
  write_all();
  EXPECT_EQ(quiet.Finish(), "");

  const std::string head = "> 20231114 22:15:00.000005,";
  // The echo starts with "> " and ends with a bare LF, not CR LF. It drops the empty kind column
  // of the share-level line, and the file line's CR still becomes a question mark.
  EXPECT_EQ(echoed, head + "Connect,65279,18446744073709551615,,10.0.0.1,445,10.0.0.2,50000,pc1,alice,7,99,,\\\\srv\\share\\\n" +
                        head + "Access,65279,18446744073709551615,4294967295,10.0.0.1,445,10.0.0.2,50000,pc1,alice,7,99,\\\\srv\\share\\\n" +
                        head + "Access,65279,18446744073709551615,4294967295,10.0.0.1,445,10.0.0.2,50000,pc1,alice,7,99,Open,\\\\srv\\share\\a?.txt\n");
  // Three writes at each of the two levels give six data lines.
  EXPECT_EQ(tov::test::DataLinesOf(DataLog()), 6u) << "every line reaches the data log at any level";
}

}  // namespace

}  // namespace tov
