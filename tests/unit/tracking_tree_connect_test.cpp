/*
 * Drives the tree connect, tree disconnect, logoff and connection-end handlers through the
 * TrackingTest fixture. It checks the data log, the debug and error logs, and run's AccessEntries
 * table. A tree connect request searches waiting entries, then entries in use, then free ones, and
 * writes a Connect record. The matching response sets the tree id and writes a share-level Access
 * record. The tests also cover skipping IPC shares, share path length limits, empty and full
 * tables, freeing by disconnect, logoff and connection end, and the bound on PipeTrees.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracking_fixture.h"

namespace tov {

namespace {

using tov::test::Keys;
using tov::test::TrackingTest;
using Lines = std::vector<std::string>;

// The server, client, user and idle columns that every record carries under the fixture's default
// Keys.
const std::string kWho = "10.0.0.1,445,127.0.0.1,50000,localhost,alice,7,99";
const std::string kAt = "20231114 22:15:00.000005,";

class TreeConnect : public TrackingTest {};

TEST_F(TreeConnect, RequestThenResponseWriteConnectAndShareLevelAccess) {
  tov::logs::SetTraceLevel(2);
  TreeRequest(u"\\\\10.0.0.1\\share");
  Keys later;
  later.usec = 123;
  // The response has its own microseconds, so its record shows .000123 while the Connect record
  // keeps the request's .000005.
  TreeResponse(5, later);
  // A trailing backslash is appended to the share path. The Connect record leaves the tree id
  // empty and the Access record writes 5.
  EXPECT_EQ(DataLog(), kAt + "Connect,65279,4242,," + kWho + ",,\\\\10.0.0.1\\share\\\r\n" +
                           "20231114 22:15:00.000123,Access,65279,4242,5," + kWho + ",,\\\\10.0.0.1\\share\\\r\n");
  const AccessEntry& e = run.AccessEntries[0];
  EXPECT_EQ(e.State, kEntryInUse);
  EXPECT_EQ(e.TreeId, 5u);
  // Dialect and ClusterNodeName are kept in the entry even though the records do not write them.
  EXPECT_EQ(e.Dialect, std::u16string_view(u"3.1.1"));
  EXPECT_EQ(e.ClusterNodeName, std::u16string_view(u"node1"));

  const Lines block = {"----------------------------",
                       "TOV_AccessInfoIndex=0",
                       "TOV_AccessInfo[0].ProcessId=65279",
                       "TOV_AccessInfo[0].SessionId=4242",
                       "TOV_AccessInfo[0].TreeId=%T",
                       "TOV_AccessInfo[0].SV_IP=10.0.0.1",
                       "TOV_AccessInfo[0].CL_IP=127.0.0.1",
                       "TOV_AccessInfo[0].SV_Port=445",
                       "TOV_AccessInfo[0].CL_Port=50000",
                       "TOV_AccessInfo[0].ClientComputerName=localhost",
                       "TOV_AccessInfo[0].ClientUserName=alice",
                       "TOV_AccessInfo[0].ClusterNodeName=node1",
                       "TOV_AccessInfo[0].SharePath=\\\\10.0.0.1\\share\\",
                       "----------------------------"};
  Lines expected = {"<< SMB2_TREE_COMMECT_REQUEST ---START ---",
                    "<< Access information search (TOV_WAIT) Not Find",
                    "<< Access information search (TOV_USE) Not Find",
                    "<< Access information search (TOV_CLR) Setup"};
  // The same dump of entry 0 appears twice, with tree id 0 after the request and 5 after the
  // response; %T only marks the line that differs.
  for (auto l : block) expected.push_back(l == "TOV_AccessInfo[0].TreeId=%T" ? "TOV_AccessInfo[0].TreeId=0" : l);
  expected.push_back("<< SMB2_TREE_COMMECT_REQUEST ---END ---");
  expected.push_back(">> SMB2_TREE_COMMECT_RESPONSE  --- START ---");
  for (auto l : block) expected.push_back(l == "TOV_AccessInfo[0].TreeId=%T" ? "TOV_AccessInfo[0].TreeId=5" : l);
  expected.push_back(">> SMB2_TREE_COMMECT_RESPONSE --- END ---");
  EXPECT_EQ(DebugLines(), expected);
}

// Two shares asked for at once on one session: each answer completes the
// entry of its own request, whichever comes first.
TEST_F(TreeConnect, EachResponseCompletesTheEntryOfItsOwnRequest) {
  Keys first, second;
  // The message ids pair each response with its request, so tree 6 lands on the second share and
  // tree 5 on the first.
  first.mid = 10;
  second.mid = 11;
  TreeRequest(u"\\\\10.0.0.1\\first", first);
  TreeRequest(u"\\\\10.0.0.1\\second", second);
  TreeResponse(6, second);
  TreeResponse(5, first);
  const Lines lines = DataLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].find(",Access,65279,4242,6,"), std::string::npos) << lines[2];
  EXPECT_TRUE(lines[2].ends_with("\\\\10.0.0.1\\second\\")) << lines[2];
  EXPECT_NE(lines[3].find(",Access,65279,4242,5,"), std::string::npos) << lines[3];
  EXPECT_TRUE(lines[3].ends_with("\\\\10.0.0.1\\first\\")) << lines[3];
}

TEST_F(TreeConnect, SharesNamedWithCapitalIpcAnywhereAreSkipped) {
  struct Case {
    std::u16string path;
    bool skipped;
  };
  // A path with IPC in capitals anywhere is skipped with a debug line; the lowercase one is
  // recorded.
  const Case cases[] = {{u"\\\\srv\\IPC$", true}, {u"\\\\srv\\IPCdata", true}, {u"\\\\srv\\ipc$", false}};
  std::size_t records = 0;
  for (const Case& c : cases) {
    TreeRequest(c.path);
    if (!c.skipped) ++records;
    EXPECT_EQ(DataLines().size(), records) << tov::ToUtf8(c.path);
  }
  EXPECT_TRUE(DebugHas("<< IPC:\\\\srv\\IPC$"));
  EXPECT_TRUE(DebugHas("<< IPC:\\\\srv\\IPCdata"));
  EXPECT_EQ(run.AccessEntries[0].SharePath, std::u16string_view(u"\\\\srv\\ipc$\\"));
  // Skipped requests take no entry, so the one recorded share sits in entry 0 and entry 1 stays
  // free.
  EXPECT_EQ(run.AccessEntries[1].State, kEntryFree);
}

TEST_F(TreeConnect, SecondRequestBeforeAnyResponseReusesTheWaitingEntry) {
  TreeRequest(u"\\\\srv\\first");
  // Both requests carry the same default Keys, so the second finds the waiting entry, clears it
  // and refills it, and still writes its own Connect record.
  TreeRequest(u"\\\\srv\\second");
  TreeResponse(5);
  // Tree 6 matches neither a waiting nor an in-use entry, so it writes nothing and entry 1 stays
  // free.
  TreeResponse(6);
  EXPECT_EQ(DataLines(), (Lines{kAt + "Connect,65279,4242,," + kWho + ",,\\\\srv\\first\\",
                                kAt + "Connect,65279,4242,," + kWho + ",,\\\\srv\\second\\",
                                kAt + "Access,65279,4242,5," + kWho + ",,\\\\srv\\second\\"}));
  EXPECT_TRUE(DebugHas("<< Access information search (TOV_WAIT) Find / Clear"));
  EXPECT_TRUE(DebugHas(">> Access information search (TOV_WAIT) Not Find"));
  EXPECT_TRUE(DebugHas(">> Access information search (TOV_USE) Not Find"));
  EXPECT_EQ(run.AccessEntries[1].State, kEntryFree);
}

TEST_F(TreeConnect, ResponseMatchingAnEntryInUseClearsItAndWritesAnEmptyPath) {
  TreeRequest(u"\\\\srv\\share");
  TreeResponse(5);
  // The repeated tree id 5 finds the entry in use. SharePath is cleared, the Access record carries
  // an empty path, and the entry stays in use.
  TreeResponse(5);
  EXPECT_EQ(DataLines().back(), kAt + "Access,65279,4242,5," + kWho + ",,");
  EXPECT_TRUE(DebugHas(">> Access information search (TOV_USE) Find / Clear"));
  EXPECT_EQ(run.AccessEntries[0].State, kEntryInUse);
  EXPECT_TRUE(run.AccessEntries[0].SharePath.empty());
}

TEST_F(TreeConnect, RequestOnATreeInUseRefillsThatEntryAsWaiting) {
  TreeRequest(u"\\\\srv\\share");
  TreeResponse(5);
  Keys k;
  k.tid = 5;
  // A request naming tree 5 finds that in-use entry and turns it back to waiting with the new
  // path.
  TreeRequest(u"\\\\srv\\other", k);
  EXPECT_TRUE(DebugHas("<< Access information search (TOV_USE) Find / Clear"));
  EXPECT_EQ(run.AccessEntries[0].State, kEntryWaiting);
  EXPECT_EQ(run.AccessEntries[0].SharePath, std::u16string_view(u"\\\\srv\\other\\"));
}

// A share path is never cut: one whose bytes are not all in the message is
// a short body, one longer than SharePath holds is refused with a warning,
// and 382 characters, the most that fit, are taken whole.
TEST_F(TreeConnect, SharePathsAreTakenWholeOrRefused) {
  Keys k;
  k.command = tov::test::kTreeConnect;
  // A request frame with no share path bytes is reported as a short body.
  HandleTreeConnectRequest(Frame(k), nullptr, run);
  EXPECT_TRUE(DebugHas("<< Recv Size Short"));

  k.pid = 2;
  TreeRequest(std::u16string(383, u'x'), k);
  TreeRequest(std::u16string(32767, u'y'), k);
  EXPECT_TRUE(DataLines().empty());
  EXPECT_EQ(run.AccessEntries[0].State, kEntryFree);
  const Lines errors = ErrorLines();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].ends_with("][Warn]: Share path of 383 characters does not fit SharePath: no record"));
  EXPECT_TRUE(errors[1].ends_with("][Warn]: Share path of 32767 characters does not fit SharePath: no record"));

  // 382 characters plus the appended backslash still fit SharePath, so 383 is the first length
  // refused.
  TreeRequest(std::u16string(382, u'x'), k);
  EXPECT_EQ(run.AccessEntries[0].SharePath.view(), std::u16string(382, u'x') + u"\\");
  EXPECT_EQ(DataLines().size(), 1u);
}

// Only a table without entries has nothing to give up.
TEST_F(TreeConnect, ATableWithoutEntriesWarnsAndWritesNoRecord) {
  // Rebuilds run with an access table of zero entries; the third argument is the entry count, as
  // the 100-entry test below shows.
  ASSERT_TRUE(AllocateRunState(run, source, 4, 0, 16));
  tov::logs::SetTraceLevel(5);
  // At trace level 5 the empty-table error is also printed to standard output, which is captured
  // to check it.
  tov::test::StdoutCapture out(dir / "out.txt");
  TreeRequest(u"\\\\srv\\share");
  Keys create;
  create.tid = 9;
  Create(u"a.txt", create);
  const std::string console = out.Finish();

  EXPECT_EQ(DataLog(), "");
  EXPECT_TRUE(DebugHas("<< Access information search (TOV_CLR) Not Find"));
  EXPECT_TRUE(DebugHas("ERROR : TOV_AccessInfo_ST Empty table Not Find"));
  EXPECT_NE(console.find("ERROR : TOV_AccessInfo_ST Empty table Not Find\n"), std::string::npos);
  const Lines errors = ErrorLines();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("[TOV_TreeConnectRequest]["));
  EXPECT_TRUE(errors[0].ends_with("][Warn]: TOV_AccessInfo_ST Empty table Not Find"));
  EXPECT_TRUE(errors[1].ends_with("][Warn]: TOV_AccessInfo_ST 空きテーブルなし"));
}

TEST_F(TreeConnect, EveryEntryOfALargeTableIsUsedAndGivenUpTreesAreFreed) {
  // A table of 100 entries, so that entry i ends up holding process i+1 on tree i+1.
  ASSERT_TRUE(AllocateRunState(run, source, 4, 100, 16));
  tov::logs::SetTraceLevel(0);
  for (std::uint32_t pid = 1; pid <= 100; ++pid) {
    Keys k;
    k.pid = pid;
    k.mid = pid;
    TreeRequest(u"\\\\srv\\share", k);
    TreeResponse(pid, k);
  }
  // Each of the 100 processes wrote one Connect and one Access record.
  EXPECT_EQ(tov::test::DataLinesOf(DataLog()), 200u);
  EXPECT_EQ(run.AccessEntries[99].TreeId, 100u);

  Keys k;
  k.pid = 101;
  k.mid = 101;
  TreeRequest(u"\\\\srv\\share", k);
  EXPECT_EQ(run.AccessEntries[0].ProcessId, 101u) << "the table is really full: the idlest entry is taken over";

  Keys bye;
  bye.command = tov::test::kTreeDisconnect;
  bye.tid = 70;
  bye.pid = 12345;  // a disconnect frees by tree, session and client, whatever the process
  HandleTreeDisconnectRequest(Frame(bye), run);
  // Tree 70 went to process 70, which is held in entry 69.
  EXPECT_EQ(run.AccessEntries[69].State, kEntryFree);
  k.pid = 102;
  k.mid = 102;
  TreeRequest(u"\\\\srv\\again", k);
  // The freed entry is the one that the next request claims.
  EXPECT_EQ(run.AccessEntries[69].SharePath, std::u16string_view(u"\\\\srv\\again\\"));

  Keys other_client = bye;
  other_client.command = tov::test::kLogoff;
  other_client.cl_ip = "10.9.9.9";
  // A logoff from another client IP leaves this client's entries alone. The same client's logoff
  // then frees every entry, including the waiting ones.
  HandleLogoffRequest(Frame(other_client), run);
  EXPECT_EQ(run.AccessEntries[1].State, kEntryInUse);
  bye.command = tov::test::kLogoff;
  HandleLogoffRequest(Frame(bye), run);
  for (std::int32_t i = 0; i < run.AccessDataCnt; ++i) ASSERT_EQ(run.AccessEntries[i].State, kEntryFree) << i;
}

// A client gone without TREE_DISCONNECT or LOGOFF: the end of its
// connection takes its entries and its pipe trees, and nothing of the same
// client's other connection.
TEST_F(TreeConnect, AnEndedConnectionTakesItsEntriesAndPipeTreesWithIt) {
  constexpr std::uint32_t kPipeTree = 1;
  Keys gone;
  gone.sid = 1;
  Keys stays;
  stays.sid = 2;
  stays.cl_port = "50001";
  // Each connection gets a share entry and pipe tree 1; their session ids and client ports tell
  // them apart.
  for (const Keys& k : {gone, stays}) {
    ConnectShare(5, k);
    TreeResponse(kPipeTree, k, tov::smb2::kSmb2ShareTypePipe);
  }
  tov::ConnectionEnd end;
  end.meta.server_ip = tov::IpAddress::V4({10, 0, 0, 1});
  end.meta.server_port = 445;
  end.meta.client_ip = tov::IpAddress::V4({127, 0, 0, 1});
  end.meta.client_port = 50000;
  // Only the connection on client port 50000 has ended.
  ConnectionClosed(end, run);
  EXPECT_EQ(run.AccessEntries[0].State, kEntryFree);
  EXPECT_EQ(run.AccessEntries[1].State, kEntryInUse);
  EXPECT_FALSE(run.PipeTrees.Contains(kPipeTree, 1, u"127.0.0.1"));
  EXPECT_TRUE(run.PipeTrees.Contains(kPipeTree, 2, u"127.0.0.1"));
  EXPECT_EQ(run.PipeTrees.size(), 1u);
}

}  // namespace

// Pipe trees of clients that never disconnect cannot grow without end: past
// the bound each new tree takes an old one's place, and is itself kept.
TEST(PipeTrees, StayWithinTheirBound) {
  PipeTrees trees;
  const std::uint32_t n = PipeTrees::kMaxTrees + 10;
  for (std::uint32_t id = 1; id <= n; ++id) trees.Add(id, 7, u"10.0.0.9", u"50000");
  // The same tree added a second time leaves the count unchanged.
  trees.Add(n, 7, u"10.0.0.9", u"50000");  // the same tree again takes no room
  EXPECT_EQ(trees.size(), PipeTrees::kMaxTrees);
  // Ten trees past the bound were dropped, and the newest tree is still kept.
  EXPECT_EQ(trees.forgotten(), 10u);
  EXPECT_TRUE(trees.Contains(n, 7, u"10.0.0.9"));
}

}  // namespace tov
