// Writes the fuzz target's seed inputs, one file each, into the folder named
// on the command line: well-formed frames of every command the program acts
// on, in both directions, and the framing edge cases.
#include <cstdio>
#include <fstream>
#include <string>

#include "support/frame_builder.h"

namespace {

using tovtest::Bytes;
using tovtest::FrameSpec;
using tovtest::FromServer;

void Write(const std::string& dir, const std::string& name, std::uint8_t level, const FrameSpec& spec) {
  const Bytes frame = tovtest::BuildFrame(spec);
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.put(static_cast<char>(level));
  out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 1;
  }
  const std::string dir = argv[1];
  FrameSpec tc{.command = 3, .body = tovtest::TreeConnectRequestBody(u"\\\\srv\\share")};
  FrameSpec create{.command = 5, .body = tovtest::CreateRequestBody(u"dir\\file.txt")};
  FrameSpec rename{.command = 0x11, .body = tovtest::SetInfoRenameBody(u"dir\\new.txt")};
  FrameSpec setup{.command = 1};
  FrameSpec smb1{.protocol = {0xFF, 'S', 'M', 'B'}};
  FrameSpec options{.ihl = 7, .tcp_words = 8, .command = 5, .body = tovtest::CreateRequestBody(u"a")};
  Write(dir, "tree-connect-request", 4, tc);
  Write(dir, "tree-connect-response", 5, FromServer(FrameSpec{.command = 3, .body = tovtest::TreeConnectResponseBody()}));
  Write(dir, "create-request", 4, create);
  Write(dir, "create-response", 4, FromServer(FrameSpec{.command = 5, .body = Bytes(88, 0)}));
  Write(dir, "set-info-rename", 4, rename);
  Write(dir, "session-setup-response", 5, FromServer(setup));
  Write(dir, "tree-disconnect", 3, FrameSpec{.command = 4});
  Write(dir, "logoff", 3, FrameSpec{.command = 2});
  Write(dir, "smb1-request", 4, smb1);
  Write(dir, "smb1-response", 4, FromServer(smb1));
  Write(dir, "options", 5, options);
  Write(dir, "unknown-command", 5, FromServer(FrameSpec{.command = 0x1234}));
  return 0;
}
