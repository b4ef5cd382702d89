// A tracking run in a temp folder: the logs, a state source that counts its
// open-file queries, the run's tables, a share folder whose file times the
// tests set, and frames built field by field as the capture loop hands them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/options.h"
#include "platform/clock.h"
#include "server/state_source.h"
#include "smb2/message.h"
#include "support/frame_builder.h"
#include "support/temp_dir.h"
#include "tracking/packet_info.h"
#include "tracking/run_state.h"
#include "tracking/tracking.h"

namespace tov {

namespace test {

namespace fs = std::filesystem;

constexpr std::int64_t kT0 = 1700000000;        // 20231114 22:13:20 UTC: the fixture files' base time
constexpr std::int64_t kFrameSec = kT0 + 100;   // frames come after it: "20231114 22:15:00"
constexpr std::uint16_t kSessionSetup = 1, kLogoff = 2, kTreeConnect = 3, kTreeDisconnect = 4, kCreate = 5,
                        kEcho = 13, kSetInfo = 17;

class CountingSource final : public tov::StateSource {
 public:
  void Query(tov::StateQuery q, tov::CaptureTime t, tov::RowVisitor& v) override {
    if (q == tov::StateQuery::OpenFiles) ++open_file_queries;
    rows.Query(q, t, v);
  }
  void AddOpenFile(const std::string& path, const std::string& share_relative, const std::string& client) {
    tov::StateRow row;
    row.Set("Path", path);
    row.Set("ShareRelativePath", share_relative);
    row.Set("ClientComputerName", client);
    rows.Add(tov::StateQuery::OpenFiles, {row, std::nullopt, std::nullopt});
  }
  tov::RowTableSource rows;
  int open_file_queries = 0;
};

// The keys and endpoints of one frame; every knob defaults to the client
// 127.0.0.1:50000 (named "localhost" by the hosts file) of server 10.0.0.1:445.
struct Keys {
  std::uint16_t command = kCreate;
  std::uint32_t pid = 65279;
  std::uint64_t mid = 1;
  std::uint32_t tid = 0;
  std::uint64_t sid = 4242;
  std::string cl_ip = "127.0.0.1";
  std::string cl_port = "50000";
  std::int64_t sec = kFrameSec;
  std::int32_t usec = 5;
  bool response = false;
};

// Lines of a log with their CR LF ends and time stamps taken off.
inline std::vector<std::string> StampedLines(const fs::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(p));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) line.erase(0, line.find(']') + 1);
    lines.push_back(line);
  }
  return lines;
}

inline std::size_t DataLinesOf(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = log.find("\r\n"); at != std::string::npos; at = log.find("\r\n", at + 2)) ++n;
  return n;
}

inline std::int64_t FixedClock() { return kFrameSec; }

class TrackingTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(16); }

  void Start(std::int32_t access_entries) {
    char tmpl[] = "/tmp/tovtrack-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    share = dir / "share";
    fs::create_directories(share / "docs");
    saved_options = OptionInfo;
    saved_level = tov::logs::TraceLevel();
    std::memcpy(saved_paths, logs::DebugLogPath, kPathBufSize);
    std::memcpy(saved_paths + kPathBufSize, logs::ErrorLogPath, kPathBufSize);
    std::memcpy(saved_paths + 2 * kPathBufSize, logs::DataLogPath, kPathBufSize);
    std::snprintf(logs::DebugLogPath, kPathBufSize, "%s", (dir / "dbg.log").c_str());
    std::snprintf(logs::ErrorLogPath, kPathBufSize, "%s", (dir / "err.log").c_str());
    std::snprintf(logs::DataLogPath, kPathBufSize, "%s", (dir / "data.log").c_str());
    tov::logs::SetTraceLevel(3);
    tov::platform::SetClock(&FixedClock);
    ASSERT_TRUE(AllocateRunState(run, source, 4, access_entries, 16));
  }

  void TearDown() override {
    OptionInfo = saved_options;
    tov::logs::SetTraceLevel(saved_level);
    std::memcpy(logs::DebugLogPath, saved_paths, kPathBufSize);
    std::memcpy(logs::ErrorLogPath, saved_paths + kPathBufSize, kPathBufSize);
    std::memcpy(logs::DataLogPath, saved_paths + 2 * kPathBufSize, kPathBufSize);
    tov::platform::SetClock(nullptr);
    fs::remove_all(dir);
  }

  // A file under the share with its last-write and last-access times.
  void MakeFile(const std::string& rel, std::int64_t mtime, std::int64_t atime) {
    const fs::path p = share / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    SetTimes(p, mtime, atime);
  }
  static void SetTimes(const fs::path& p, std::int64_t mtime, std::int64_t atime) {
    const timespec times[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  // The packet as the dispatcher hands it on: session row 0 freshly taken
  // for the client, the header keys, the endpoints and the time.
  PacketInfo Frame(const Keys& k) {
    PacketInfo p{};
    p.PacketLen = 64;
    p.PacketTime = k.sec;
    p.PacketUsec = k.usec;
    std::tm tm{};
    const time_t sec = static_cast<time_t>(k.sec);
    ::gmtime_r(&sec, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y%m%d %H:%M:%S", &tm);
    p.TimeText.assign_utf8(text);
    p.Direction = k.response ? Direction::ServerToClient : Direction::ClientToServer;
    p.ClientIp.assign_utf8(k.cl_ip);
    p.ClientPort.assign_utf8(k.cl_port);
    p.ServerIp.assign_utf8("10.0.0.1");
    p.ServerPort.assign_utf8("445");
    p.SessionIndex = 0;
    p.Header.Command = k.command;
    p.Header.ProcessId = k.pid;
    p.Header.MessageId = k.mid;
    p.Header.TreeId = k.tid;
    p.Header.SessionId = k.sid;

    SessionRow& s = run.SessionRows[0];
    s = SessionRow{};
    s.SessionId = k.sid;
    s.ClientComputerName.assign_utf8(k.cl_ip);
    s.ClientUserName.assign_utf8(user);
    s.ClusterNodeName.assign_utf8("node1");
    s.Dialect.assign_utf8("3.1.1");
    s.SecondsIdle = 7;
    s.SecondsExists = 99;
    return p;
  }

  // A text as a message carries it (UTF-16LE), kept for the test's length.
  tov::smb2::Utf16le Utf16(const std::u16string& text) {
    Bytes& bytes = frames.emplace_back();
    for (const char16_t c : text) {
      bytes.push_back(static_cast<std::uint8_t>(c));
      bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return bytes;
  }

  void TreeRequest(const std::u16string& path, Keys k = {}) {
    k.command = kTreeConnect;
    const tov::smb2::TreeConnectRequest request{Utf16(path)};
    HandleTreeConnectRequest(Frame(k), &request, run);
  }
  void TreeResponse(std::uint32_t tid, Keys k = {}, std::uint8_t share_type = 1) {
    k.command = kTreeConnect;
    k.tid = tid;
    k.response = true;
    HandleTreeConnectResponse(Frame(k), tov::smb2::TreeConnectResponse{share_type}, run);
  }
  void FileRequest(const tov::smb2::Body& request, Keys k) {
    HandleCreateSetInfoRequest(Frame(k), request, run);
  }
  void Create(const std::u16string& name, Keys k = {}) {
    k.command = kCreate;
    FileRequest(tov::smb2::CreateRequest{Utf16(name)}, k);
  }
  void Rename(const std::u16string& name, Keys k = {}) {
    k.command = kSetInfo;
    FileRequest(tov::smb2::RenameRequest{Utf16(name)}, k);
  }

  // The client's share connected as tree `tid`, with its share-root open file
  // in the state, so that the share resolves to the fixture folder.
  void ConnectShare(std::uint32_t tid = 5, Keys k = {}) {
    source.AddOpenFile(share.string() + "/docs/opened.txt", "docs/opened.txt", k.cl_ip);
    TreeRequest(u"\\\\10.0.0.1\\share", k);
    TreeResponse(tid, k);
  }

  std::vector<std::string> DataLines() { return StampedLines(dir / "data.log"); }
  std::vector<std::string> DebugLines() { return StampedLines(dir / "dbg.log"); }
  std::vector<std::string> ErrorLines() { return StampedLines(dir / "err.log"); }
  std::string DataLog() { return ReadFile(dir / "data.log"); }
  // The access-kind and path columns of the last data-log line.
  std::string LastTail() {
    const auto lines = DataLines();
    if (lines.empty()) return "";
    const std::string& l = lines.back();
    std::size_t pos = 0;
    for (int commas = 0; commas < 13; ++commas) pos = l.find(',', pos) + 1;
    return l.substr(pos);
  }
  bool DebugHas(const std::string& text) {
    for (const auto& l : DebugLines()) {
      if (l == text) return true;
    }
    return false;
  }

  fs::path dir, share;
  std::string user = "alice";
  CountingSource source;
  RunState run;
  std::deque<Bytes> frames;
  AgentOptions saved_options{};
  int saved_level = 0;
  char saved_paths[3 * kPathBufSize]{};
};

// Standard output of a block, read back from a temp file.
class StdoutCapture {
 public:
  explicit StdoutCapture(const fs::path& file) : file_(file) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
  }
  std::string Finish() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    return ReadFile(file_);
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

}  // namespace test

}  // namespace tov
