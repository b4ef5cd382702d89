#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "logs/logs.h"
#include "platform/file_stat.h"
#include "platform/samba_shares.h"
#include "server/file_probe.h"
#include "server_fake_tools.h"
#include "tracking_fixture.h"

namespace tov {

namespace {

using tov::test::Bytes;
using tov::test::kFrameSec;
using tov::test::Keys;
using tov::test::kT0;
using tov::test::TrackingTest;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

const std::string kWho = "10.0.0.1,445,127.0.0.1,50000,localhost,alice,7,99";

class CreateSetInfo : public TrackingTest {
 protected:
  std::string Root() const { return share.string() + "/"; }
  // The tail of a file-level line: kind and path columns.
  std::string Tail(const std::string& kind, const std::string& name) const { return kind + "," + Root() + name; }
  // The same for a share known only by the network path ConnectShare asks for.
  static std::string NetworkTail(const std::string& kind, const std::string& name) {
    return kind + ",\\\\10.0.0.1\\share\\" + name;
  }
  Lines DebugFrom(std::size_t first) {
    const Lines all = DebugLines();
    return Lines(all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end());
  }
};

TEST_F(CreateSetInfo, CreateOnAConnectedShareResolvesTheLocalFolderOnce) {
  MakeFile("docs/report.txt", kT0, kT0);
  ConnectShare(5);
  Keys k;
  k.tid = 5;
  k.usec = 42;
  Create(u"docs\\report.txt", k);
  EXPECT_EQ(DataLines().back(), "20231114 22:15:00.000042,Access,65279,4242,5," + kWho + ",View," + Root() +
                                    "docs/report.txt");
  EXPECT_EQ(DataLines()[0], "20231114 22:15:00.000005,Connect,65279,4242,," + kWho + ",,\\\\10.0.0.1\\share\\")
      << "share paths keep their backslashes";
  EXPECT_EQ(run.AccessEntries[0].SharePath.view(), tov::ToUtf16(Root()));
  EXPECT_EQ(run.OpenFileRows[0].Path.view(), tov::ToUtf16(Root() + "docs/opened.txt"))
      << "the kept snapshot stays as the source gave it";
  EXPECT_EQ(source.open_file_queries, 1) << "the network path was resolved through one fresh snapshot";
  EXPECT_TRUE(DebugHas("<< Network Path : TOV_AccessInfo[0].SharePath=\\\\10.0.0.1\\share\\"));

  // The tree is resolved now: later requests reuse the kept snapshot.
  Create(u"docs\\report.txt", k);
  Create(u"docs\\report.txt", k);
  EXPECT_EQ(source.open_file_queries, 1);
  EXPECT_EQ(LastTail(), Tail("Open", "docs/report.txt"));
  EXPECT_EQ(tov::test::DataLinesOf(DataLog()), 5u);
}

// A share the configuration defines keeps its folder: the client's open
// files elsewhere (another share holding the same name) never move it, and
// later requests cost no probe per open file.
TEST_F(CreateSetInfo, ConfiguredShareFolderIsNeverOverriddenByOpenFiles) {
  const tov::test::TempDir tools_dir;
  tov::test::FakeTools fakes(tools_dir);
  const fs::path testparm_out = dir / "testparm.out";
  tov::test::WriteFile(testparm_out, "[share]\n\tpath = " + share.string() + "\n");
  tov::test::FakeEnv output(fakes, "FAKE_TESTPARM_OUTPUT", testparm_out.string());
  tov::platform::SetSambaShareTools(fakes.Path("testparm"), "");
  const fs::path other = dir / "other";
  fs::create_directories(other / "docs");
  std::ofstream(other / "docs/report.txt") << "x";
  MakeFile("docs/report.txt", kT0, kT0);
  source.AddOpenFile((other / "docs/opened.txt").string(), "docs/opened.txt", Keys{}.cl_ip);
  Keys unseen;  // a tree connected before the capture: its entry takes a snapshot of open files
  unseen.tid = 9;
  Create(u"docs\\report.txt", unseen);
  Keys k;
  k.tid = 5;
  TreeRequest(u"\\\\10.0.0.1\\share", k);
  TreeResponse(5, k);
  Create(u"docs\\report.txt", k);
  Create(u"docs\\report.txt", k);
  tov::platform::SetSambaShareTools("/usr/bin/testparm", "");
  const Lines data = DataLines();
  ASSERT_EQ(data.size(), 5u);
  EXPECT_EQ(LastTail(), Tail("Open", "docs/report.txt"));
  EXPECT_TRUE(data[3].ends_with(Tail("View", "docs/report.txt"))) << data[3];
}

TEST_F(CreateSetInfo, KindFollowsTheFileTimesAgainstTheFrameTime) {
  MakeFile("view.txt", kFrameSec, kT0);           // written within the frame's second
  MakeFile("write.txt", kFrameSec + 1, kFrameSec + 1);
  MakeFile("later.txt", kFrameSec + 1, kFrameSec + 2);
  MakeFile("new.txt", kT0, kT0);
  tov::platform::FileTimes times;
  ASSERT_TRUE(tov::platform::StatPath((share / "new.txt").c_str(), times));
  SetTimes(share / "new.txt", times.creation, times.creation);
  SetTimes(share / "docs", kT0, kT0);
  ConnectShare(5);
  Keys k;
  k.tid = 5;
  const std::pair<std::u16string, std::string> cases[] = {
      {u"view.txt", "View"}, {u"write.txt", "Write"}, {u"later.txt", "NotFind"}, {u"new.txt", "New"},
      {u"gone.txt", "Delete"}, {u"docs", "View"}};
  for (const auto& [name, kind] : cases) {
    Create(name, k);
    EXPECT_EQ(LastTail(), Tail(kind, tov::ToUtf8(name)));
  }
}

TEST_F(CreateSetInfo, FirstOpenFileOfTheClientUnderWhoseRootTheNameExistsDecides) {
  fs::create_directories(dir / "other");
  MakeFile("docs/only-here.txt", kT0, kT0);
  fs::create_directories(dir / "stranger");
  std::ofstream(dir / "stranger/docs/only-here.txt");
  source.AddOpenFile((dir / "stranger/docs/x.txt").string(), "docs/x.txt", "10.7.7.7");  // another client
  source.AddOpenFile((dir / "other/y.txt").string(), "y.txt", "127.0.0.1");
  source.AddOpenFile((share / "z.txt").string(), "z.txt", "127.0.0.1");
  Keys k;
  k.tid = 9;  // never connected: a free entry is claimed and resolved at once
  Create(u"docs\\only-here.txt", k);
  EXPECT_EQ(LastTail(), Tail("View", "docs/only-here.txt"));
  EXPECT_TRUE(DebugHas("<< SMBOpenFileGetCnt=3"));
  EXPECT_TRUE(DebugHas("sAccessFullPath=" + (dir / "other/docs/only-here.txt").string()));
  EXPECT_FALSE(DebugHas("<< BF TOV_SmbOpenFile[0].Path=" + (dir / "stranger/docs/x.txt").string()));
  EXPECT_TRUE(ErrorLines().empty());
}

// The share's own folder name recurs in the open file's relative path: the
// root is what precedes the relative path at the end of Path, and it stays
// so for every later request on the tree, which resolves again from the
// same snapshot rows: they are never cut in place.
TEST_F(CreateSetInfo, ShareRootEndsWhereTheRelativePathEndsThePathOnEveryRequest) {
  fs::create_directories(share / "share");
  MakeFile("share/wanted.txt", kT0, kT0);
  source.AddOpenFile((share / "share").string(), "share", "127.0.0.1");
  Keys k;
  k.tid = 9;
  Create(u"share\\wanted.txt", k);
  EXPECT_EQ(LastTail(), Tail("View", "share/wanted.txt"));
  // "dbg.log" lies in the folder above the share: a root cut again at the
  // first "share" would find it there and name a file outside the share.
  Create(u"dbg.log", k);
  EXPECT_EQ(LastTail(), Tail("Delete", "dbg.log"));
  Create(u"share\\wanted.txt", k);
  EXPECT_EQ(LastTail(), Tail("View", "share/wanted.txt"));
  EXPECT_EQ(source.open_file_queries, 1);
  EXPECT_EQ(run.OpenFileRows[0].Path.view(), tov::ToUtf16((share / "share").string()));
  EXPECT_EQ(run.OpenFileRows[0].ShareRelativePath, std::u16string_view(u"share"));
}

TEST_F(CreateSetInfo, UnresolvedSharesAndTheirWarnings) {
  // Variant A, open files of the client but the name under none of their
  // roots: the share is not known, so nothing is probed or recorded (a bare
  // name is no path); said once a minute, counted.
  source.AddOpenFile((share / "z.txt").string(), "z.txt", "127.0.0.1");
  Keys a;
  a.tid = 9;
  Create(u"nowhere.txt", a);
  Create(u"nowhere.txt", a);
  EXPECT_TRUE(DataLines().empty());
  EXPECT_EQ(run.AccessEntries[0].State, kEntryFree) << "the entry stays free for a later request";
  ASSERT_EQ(ErrorLines().size(), 1u);
  EXPECT_TRUE(ErrorLines()[0].ends_with(
      "][Warn]: File requests on a tree whose share no source knows are not recorded: tree 9 of session 4242 of "
      "client 127.0.0.1 port 50000 (a share connected before the capture began); such requests since the last such "
      "line 1"))
      << ErrorLines()[0];
  EXPECT_EQ(run.UnknownTrees.total, 2u);

  // Variant A without any open file of the client: below level 3 the
  // line a minute is all, from level 3 on a warning for each request.
  tov::logs::SetTraceLevel(0);
  a.cl_ip = "10.9.9.9";
  Create(u"nowhere.txt", a);
  Create(u"nowhere.txt", a);
  ASSERT_EQ(ErrorLines().size(), 1u);
  tov::logs::SetTraceLevel(3);
  Create(u"nowhere.txt", a);
  ASSERT_EQ(ErrorLines().size(), 2u);
  EXPECT_TRUE(ErrorLines()[1].ends_with("][Warn]: TOV_CheckExistFileOrFolder Not Find Error."));

  // Variant C without any open file of the client: the warning from level 3
  // on; the entry keeps its network path.
  for (int level : {2, 3}) {
    tov::logs::SetTraceLevel(level);
    Keys c;
    c.cl_ip = "10.9.9.9";
    c.pid = static_cast<std::uint32_t>(level);
    TreeRequest(u"\\\\srv\\net", c);
    Create(u"file.txt", c);
    EXPECT_EQ(LastTail(), "Delete,\\\\srv\\net\\file.txt");
  }
  EXPECT_EQ(ErrorLines().size(), 3u);
}

// Trees connected before the capture, as the server lists them: the tree of
// the request's own session gets the entry its TREE_CONNECT would have made
// (no Connect line: that connect is long past), and the share's folder from
// the configuration; another session's tree of the same id is no match, and
// an IPC$ tree stays a named-pipe tree.
TEST_F(CreateSetInfo, TreesConnectedBeforeTheCaptureComeFromTheServersList) {
  const tov::test::TempDir tools_dir;
  tov::test::FakeTools fakes(tools_dir);
  const fs::path testparm_out = dir / "testparm.out";
  tov::test::WriteFile(testparm_out, "[data]\n\tpath = " + share.string() + "\n");
  tov::test::FakeEnv output(fakes, "FAKE_TESTPARM_OUTPUT", testparm_out.string());
  tov::platform::SetSambaShareTools(fakes.Path("testparm"), "");
  const auto listed = [&](const char* tree, const char* session, const char* service) {
    tov::StateRow row;
    row.Set("tcon_id", tree);
    row.Set("session_id", session);
    row.Set("service", service);
    source.rows.Add(tov::StateQuery::TreeConnects, {row, std::nullopt, std::nullopt});
  };
  listed("9", "4242", "data");
  listed("11", "999", "data");  // another session's tree
  listed("13", "4242", "IPC$");
  MakeFile("old.txt", kT0, kT0 + 1);
  Keys k;
  k.tid = 9;
  Create(u"old.txt", k);
  Rename(u"renamed.txt", k);
  Create(u"gone.txt", k);
  EXPECT_EQ(source.open_file_queries, 0) << "the configuration names the folder";
  Keys other = k;
  other.tid = 11;
  Create(u"old.txt", other);
  Keys pipe = k;
  pipe.tid = 13;
  Create(u"anything", pipe);
  Create(u"anything", pipe);
  tov::platform::SetSambaShareTools("/usr/bin/testparm", "");

  const Lines data = DataLines();
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0], "20231114 22:15:00.000005,Access,65279,4242,9," + kWho + ",View," + Root() + "old.txt");
  EXPECT_TRUE(data[1].ends_with(",Rename," + Root() + "renamed.txt")) << data[1];
  EXPECT_TRUE(data[2].ends_with(",Delete," + Root() + "gone.txt")) << data[2];
  EXPECT_TRUE(DebugHas("<< Tree 9 connected before the capture: \\\\10.0.0.1\\data\\"));
  EXPECT_EQ(run.UnknownTrees.total, 1u) << "only the other session's tree";
  EXPECT_TRUE(run.PipeTrees.Contains(13, 4242, u"127.0.0.1"));
}

// A listed share whose network path does not fit SharePath is refused, as
// its TREE_CONNECT would be: no entry, no record.
TEST_F(CreateSetInfo, AListedTreeWhosePathDoesNotFitIsNotTaken) {
  tov::StateRow row;
  row.Set("tcon_id", "9");
  row.Set("session_id", "4242");
  row.Set("service", std::string(380, 's'));
  source.rows.Add(tov::StateQuery::TreeConnects, {row, std::nullopt, std::nullopt});
  Keys k;
  k.tid = 9;
  Create(u"old.txt", k);
  EXPECT_TRUE(DataLines().empty());
  EXPECT_EQ(run.AccessEntries[0].State, kEntryFree);
  EXPECT_EQ(run.UnknownTrees.total, 1u);
  // A reset run (the fuzz target's, for each input) counts and says anew.
  ResetRunState(run);
  EXPECT_EQ(run.UnknownTrees.total, 0u);
  EXPECT_FALSE(run.UnknownTrees.said_at);
}

// The header's ProcessId is the client's to fill: a tree belongs to its
// session on its connection, whatever ProcessId connected it or uses it.
TEST_F(CreateSetInfo, ATreeIsUsedWhateverProcessIdItsRequestsCarry) {
  struct Case {
    const char* what;
    std::uint32_t connected_with;
    std::vector<std::uint32_t> used_with;
  };
  const Case cases[] = {
      {"the same fixed value throughout", 0xFEFF, {0xFEFF, 0xFEFF}},
      {"connected with one, used with another", 0x36C2, {0x36C7, 0x36C7}},
      {"another on every request", 0x100, {1, 2, 3}},
      {"zero", 0x36C2, {0, 0}},
  };
  MakeFile("docs/report.txt", kT0, kT0);
  std::uint32_t tid = 5;
  for (const Case& c : cases) {
    Keys k;
    k.pid = c.connected_with;
    k.cl_port = std::to_string(50000 + tid);
    ConnectShare(tid, k);
    k.tid = tid;
    for (const std::uint32_t pid : c.used_with) {
      k.pid = pid;
      Create(u"docs\\report.txt", k);
      const std::string line = DataLines().back();
      EXPECT_NE(line.find(",Access," + std::to_string(pid) + ",4242," + std::to_string(tid) + ","), std::string::npos)
          << c.what << ": " << line;
      EXPECT_NE(line.find(Root() + "docs/report.txt"), std::string::npos) << c.what << ": " << line;
    }
    ++tid;
  }
  EXPECT_FALSE(DebugHas("of an unknown share"));
  EXPECT_EQ(run.UnknownTrees.total, 0u);
}

TEST_F(CreateSetInfo, CreateOnATreeWhoseResponseWasNeverSeenPutsTheWaitingEntryInUse) {
  MakeFile("docs/report.txt", kT0, kT0);
  source.AddOpenFile((share / "docs/opened.txt").string(), "docs/opened.txt", "127.0.0.1");
  TreeRequest(u"\\\\10.0.0.1\\share");
  Keys k;
  k.tid = 7;
  Create(u"docs\\report.txt", k);
  EXPECT_TRUE(DebugHas("Access information search (TOV_WAIT) Find"));
  EXPECT_EQ(run.AccessEntries[0].State, kEntryInUse);
  EXPECT_EQ(run.AccessEntries[0].TreeId, 7u);
  EXPECT_EQ(LastTail(), Tail("View", "docs/report.txt"));
}

TEST_F(CreateSetInfo, CreateNamesAreWholeCutAtTheStreamSuffixAndSkippedOnlyForPipes) {
  struct Case {
    std::u16string name;
    std::string written;  // "" when the request is skipped
  };
  const Case cases[] = {
      {std::u16string(200, u'a'), std::string(200, 'a')},
      {std::u16string(192, u'b'), std::string(192, 'b')},
      {u"docs\\report.txt:Zone.Identifier", "docs/report.txt"},
      {u":Zone.Identifier", ""},
      {u"", ""},
      {u"srvsvc", ""},
      {u"SRVSVC", ""},
      {u"\\winreg", ""},
      {u"MsFteWds", ""},
      {u"lsarpc\\", "lsarpc/"},
      {u"notes\\samr_notes.txt", "notes/samr_notes.txt"},
      {u"Samrat_contract.docx", "Samrat_contract.docx"},
      {u"winreg-backup\\x", "winreg-backup/x"},
      {u"spoolss.txt", "spoolss.txt"},
  };
  Keys k;
  k.tid = 9;
  ConnectShare(9, k);
  for (const Case& c : cases) {
    const std::size_t before = tov::test::DataLinesOf(DataLog());
    Create(c.name, k);
    if (c.written.empty()) {
      EXPECT_EQ(tov::test::DataLinesOf(DataLog()), before) << tov::ToUtf8(c.name);
    } else {
      // No such file: the share keeps its network path.
      EXPECT_EQ(LastTail(), NetworkTail("Delete", c.written));
    }
  }
  EXPECT_TRUE(DebugHas("CTRATE_REQUEST->NameLength=400"));
  EXPECT_TRUE(DebugHas("<< Named Pipe. Skip because there is no file access information. [][0]"));
  EXPECT_TRUE(DebugHas("<< Named Pipe. Skip because there is no file access information. [srvsvc][6]"));
  EXPECT_TRUE(DebugHas("<< Named Pipe. Skip because there is no file access information. [/winreg][7]"));
  EXPECT_TRUE(DebugHas("<< AF sBuffer = docs/report.txt"));
}

// A tree the server answered as a named-pipe share claims no entry; every
// CREATE on it is a pipe open, whatever its name, while the same name on a
// disk share of the same client is recorded.
TEST_F(CreateSetInfo, CreatesOnAnIpcTreeAreSkipped) {
  Keys ipc;
  TreeRequest(u"\\\\10.0.0.1\\IPC$", ipc);
  TreeResponse(3, ipc, tov::smb2::kSmb2ShareTypePipe);
  EXPECT_TRUE(DebugHas(">> IPC: TreeId=3"));
  EXPECT_EQ(run.AccessEntries[0].State, kEntryFree) << "the IPC$ response completes no entry";

  Keys k;
  k.tid = 3;
  for (const char16_t* name : {u"browser", u"epmapper", u"Samrat_contract.docx"}) Create(name, k);
  EXPECT_TRUE(DataLines().empty());
  EXPECT_EQ(run.AccessEntries[0].State, kEntryFree);
  EXPECT_TRUE(DebugHas("<< Named Pipe. Skip because there is no file access information. [browser][7]"));

  Keys disk = k;
  disk.tid = 4;
  ConnectShare(4, disk);
  Create(u"browser", disk);
  EXPECT_EQ(LastTail(), NetworkTail("Delete", "browser"));

  // Once the client gives the tree up, its id may name a disk share again.
  Keys bye = k;
  bye.command = tov::test::kTreeDisconnect;
  HandleTreeDisconnectRequest(Frame(bye), run);
  ConnectShare(3, k);
  Create(u"epmapper", k);
  EXPECT_EQ(LastTail(), NetworkTail("Delete", "epmapper"));
}

// A request whose name was not all captured is a short body: said, never
// recorded under a part of its name.
TEST_F(CreateSetInfo, ARequestNotAllCapturedIsAShortBody) {
  Keys k;
  k.tid = 9;
  k.command = tov::test::kCreate;
  const std::size_t mark = DebugLines().size();
  FileRequest(tov::smb2::Malformed{tov::smb2::DecodeError::Truncated, true}, k);
  EXPECT_EQ(DebugFrom(mark), (Lines{"<< SMB2_CTRATE_REQUEST ---START ---", "<< Recv Size Short",
                                    "<< SMB2_CTRATE_REQUEST or SET_INFO_REQUEST ---END ---"}));
  EXPECT_TRUE(DataLines().empty());
}

TEST_F(CreateSetInfo, OnlyRenameSetInfoRequestsAreTaken) {
  const std::string start = "<< SET_INFO_REQUEST ---- START ----";
  const std::string end = "<< SMB2_CTRATE_REQUEST or SET_INFO_REQUEST ---END ---";
  struct Case {
    const char* what;
    tov::smb2::Body request;
    Lines traces;
  };
  const Case cases[] = {
      {"not all captured", tov::smb2::Malformed{tov::smb2::DecodeError::Truncated, true}, {start, "<< Recv Size Short", end}},
      {"basic information", tov::smb2::SetInfoRequest{1, 4}, {start, end}},
      {"security information", tov::smb2::SetInfoRequest{3, 10}, {start, end}},
      {"delete on close", tov::smb2::DispositionRequest{true}, {start, end}},
      {"empty new name", tov::smb2::RenameRequest{}, {start, "SetInfo_Length 0 0", "SetInfo_Length_int 0",
                                                      "Rename sBuffer ", "<< File name Not Find", end}},
  };
  Keys k;
  k.command = tov::test::kSetInfo;
  k.tid = 9;
  for (const Case& c : cases) {
    const std::size_t mark = DebugLines().size();
    FileRequest(c.request, k);
    EXPECT_EQ(DebugFrom(mark), c.traces) << c.what;
  }
  EXPECT_TRUE(DataLines().empty());
  EXPECT_EQ(run.AccessEntries[0].State, kEntryFree);
}

TEST_F(CreateSetInfo, RenameAfterDeleteOfTheSameClientTreeAndShareJoinsTheNames) {
  struct Case {
    const char* what;
    Keys rename;
    std::string name;
  };
  Keys same;
  same.tid = 5;
  Keys other_port = same;
  other_port.cl_port = "50001";
  Keys other_tree = same;
  other_tree.tid = 6;
  Keys other_process = same;
  other_process.pid = 2;
  const Case cases[] = {
      {"same", same, "docs/old.txt >> docs/new.txt"},
      {"another client port", other_port, "docs/new.txt"},
      {"another tree", other_tree, "docs/new.txt"},
      {"another process", other_process, "docs/new.txt"},
  };
  // The share resolves through a name that exists; the new name exists too,
  // so that trees seen for the first time resolve as well.
  MakeFile("docs/report.txt", kT0, kT0);
  MakeFile("docs/new.txt", kT0, kT0);
  ConnectShare(5);
  Create(u"docs\\report.txt", same);
  for (const Case& c : cases) {
    Create(u"docs\\old.txt", same);
    ASSERT_EQ(LastTail(), Tail("Delete", "docs/old.txt"));
    Rename(u"docs\\new.txt", c.rename);
    EXPECT_EQ(LastTail(), Tail("Rename", c.name)) << c.what;
    EXPECT_EQ(run.Last.sBufferTmp, tov::ToUtf16(c.name)) << c.what;
    EXPECT_EQ(run.Last.FileAccessStatusNpTmp, kKindRename);
  }
}

TEST_F(CreateSetInfo, RepeatedAccessAfterViewOrOpenIsOpen) {
  MakeFile("docs/report.txt", kT0, kT0);
  MakeFile("docs/other.txt", kFrameSec + 1, kFrameSec + 1);
  ConnectShare(5);
  Keys k;
  k.tid = 5;
  Keys new_connection = k;
  new_connection.cl_port = "50002";
  struct Step {
    Keys keys;
    std::u16string name;
    bool rename;
    std::string tail;
  };
  const Step steps[] = {
      {k, u"docs\\report.txt", false, Tail("View", "docs/report.txt")},
      {k, u"docs\\report.txt", false, Tail("Open", "docs/report.txt")},
      {k, u"docs\\report.txt", false, Tail("Open", "docs/report.txt")},
      {k, u"docs\\report.txt", true, Tail("Open", "docs/report.txt")},  // a rename onto the same name
      {new_connection, u"docs\\report.txt", false, Tail("View", "docs/report.txt")},
      {k, u"docs\\other.txt", false, Tail("Write", "docs/other.txt")},
      {k, u"docs\\report.txt", false, Tail("View", "docs/report.txt")},  // another file in between ends the chain
  };
  for (const Step& s : steps) {
    if (s.rename) {
      Rename(s.name, s.keys);
    } else {
      Create(s.name, s.keys);
    }
    EXPECT_EQ(LastTail(), s.tail);
  }
  EXPECT_TRUE(DebugHas("Last access result matches ret=5 FileAccessStatus=Open"));
}

TEST_F(CreateSetInfo, TracesOfAFileRequestAtLevelThree) {
  MakeFile("docs/report.txt", kT0, kT0);
  ConnectShare(5);
  Keys k;
  k.tid = 5;
  Create(u"docs\\report.txt", k);
  const std::size_t mark = DebugLines().size();
  Rename(u"docs\\report.txt", k);
  const std::string root = Root();
  EXPECT_EQ(DebugFrom(mark),
            (Lines{"<< SET_INFO_REQUEST ---- START ----",
                   "SetInfo_Length 1e 0",
                   "SetInfo_Length_int 30",
                   "Rename sBuffer docs/report.txt",
                   "<< Access information search (TOV_USE) Find",
                   "<< SharePath Empty Check",
                   "<< BF TOV_SmbOpenFile[0].Path=" + root + "docs/opened.txt",
                   "<< BF TOV_SmbOpenFile[0].ShareRelativePath=docs/opened.txt",
                   "<< AF TOV_SmbOpenFile[0].Path=" + root,
                   "----------------------------",
                   "sBuffer=docs/report.txt",
                   "TOV_SmbOpenFile[0].Path=" + root,
                   "TOV_SmbOpenFile[0].ShareRelativePath=docs/opened.txt",
                   "sAccessFullPath=" + root + "docs/report.txt",
                   "nOutFileOrFolder=1",
                   "----------------------------",
                   "<< Wide Character conversion : localhost",
                   "----- Data Set -----------------------",
                   "TOV_AccessInfoIndex=0",
                   "TOV_AccessInfo[0].ProcessId=65279",
                   "TOV_AccessInfo[0].SessionId=4242",
                   "TOV_AccessInfo[0].TreeId=5",
                   "TOV_AccessInfo[0].SV_IP=10.0.0.1",
                   "TOV_AccessInfo[0].CL_IP=127.0.0.1",
                   "TOV_AccessInfo[0].SV_Port=445",
                   "TOV_AccessInfo[0].CL_Port=50000",
                   "TOV_AccessInfo[0].ClientComputerName=localhost",
                   "TOV_AccessInfo[0].ClientUserName=alice",
                   "TOV_AccessInfo[0].ClusterNodeName=node1",
                   "TOV_AccessInfo[0].SharePath=" + root,
                   "sBuffer=docs/report.txt",
                   "ret=2 FileAccessStatus=View",
                   "Rename ret=6 FileAccessStatus=Rename",
                   "Last access result matches ret=5 FileAccessStatus=Open",
                   "----- Data Outputt -----------------------",
                   "TOV_AccessInfoTmp.ProcessId=65279",
                   "TOV_AccessInfoTmp.SessionId=4242",
                   "TOV_AccessInfoTmp.TreeId=5",
                   "TOV_AccessInfoTmp.SV_IP=10.0.0.1",
                   "TOV_AccessInfoTmp.CL_IP=127.0.0.1",
                   "TOV_AccessInfoTmp.SV_Port=445",
                   "TOV_AccessInfoTmp.CL_Port=50000",
                   "TOV_AccessInfoTmp.ClientComputerName=localhost",
                   "TOV_AccessInfoTmp.ClientUserName=alice",
                   "TOV_AccessInfoTmp.ClusterNodeName=node1",
                   "TOV_AccessInfoTmp.SharePath=" + root,
                   "sBufferTmp=docs/report.txt",
                   "FileAccessStatusNpTmp=5",
                   "<< SMB2_CTRATE_REQUEST or SET_INFO_REQUEST ---END ---"}));
}

// Names the protocol allows (up to 32,767 units) are held whole from the
// request to the record, through the probes and the last record.
class WholeNames : public CreateSetInfo {
 protected:
  void SetUp() override {
    CreateSetInfo::SetUp();
    tov::logs::SetTraceLevel(2);
    ConnectShare(5);
    k.tid = 5;
    MakeFile("docs/first.txt", kT0, kT0);
    Create(u"docs\\first.txt", k);  // resolves the share's folder
  }
  // A relative path of `units` characters in folders of at most 200.
  static std::string PathOfLength(std::size_t units, char fill) {
    std::string path;
    while (units - path.size() > 201) path += std::string(200, fill) + "/";
    return path + std::string(units - path.size(), fill);
  }
  static std::u16string Wire(const std::string& path) {
    std::u16string name = tov::ToUtf16(path);
    std::replace(name.begin(), name.end(), u'/', u'\\');
    return name;
  }
  Keys k;
};

TEST_F(WholeNames, LongAndDeepNamesAreRecordedWholeWithTheKindOfTheFileOnDisk) {
  std::string forty_levels;
  for (int level = 0; level < 40; ++level) forty_levels += "level-" + std::to_string(level) + "/";
  forty_levels += "leaf.txt";
  const std::string cases[] = {std::string(192, 'n'), PathOfLength(1000, 'm'), forty_levels,
                               PathOfLength(1000, 'j') + "/共有ファイル.txt"};
  for (const std::string& rel : cases) {
    MakeFile(rel, kT0, kT0);
    Create(Wire(rel), k);
    EXPECT_EQ(LastTail(), Tail("View", rel)) << rel.size();
  }
  EXPECT_TRUE(ErrorLines().empty());
}

// A path longer than the file system takes cannot be probed: it is never cut
// into a shorter one that might exist (the folders of the path do).
TEST_F(WholeNames, TheLongestNameIsRecordedWholeAndJoinedWholeInARename) {
  const std::string longest = PathOfLength(32767, 'o');
  ASSERT_EQ(longest.size(), 32767u);
  fs::create_directories(share / std::string(200, 'o'));
  Create(Wire(longest), k);
  EXPECT_TRUE(LastTail() == Tail("Delete", longest)) << "the name is cut";
  const std::string renamed = PathOfLength(32767, 'r');
  Rename(Wire(renamed), k);
  EXPECT_TRUE(LastTail() == Tail("Rename", longest + " >> " + renamed)) << "the rename text is cut";
  EXPECT_EQ(run.Last.sBufferTmp.size(), 2 * 32767u + 4);
  const std::string log = DataLog();
  EXPECT_EQ(tov::test::DataLinesOf(log), 5u);
  EXPECT_TRUE(log.ends_with(renamed + "\r\n"));

  // A line end inside a long name would forge a record of its own.
  Create(Wire(std::string(400, 'x') + "\r\nforged"), k);
  EXPECT_EQ(tov::test::DataLinesOf(DataLog()), 6u);
  EXPECT_EQ(LastTail(), Tail("Delete", std::string(400, 'x') + "??forged"));
}

// Two names alike in their first 383 units are two files: the second is no
// repeated open of the first.
TEST_F(WholeNames, TheLastRecordComparesWholeNames) {
  const std::string stem = PathOfLength(400, 's');
  MakeFile(stem + "1", kT0, kT0);
  MakeFile(stem + "2", kT0, kT0);
  Create(Wire(stem + "1"), k);
  Create(Wire(stem + "2"), k);
  EXPECT_EQ(LastTail(), Tail("View", stem + "2"));
  Create(Wire(stem + "2"), k);
  EXPECT_EQ(LastTail(), Tail("Open", stem + "2"));
}

}  // namespace

}  // namespace tov
