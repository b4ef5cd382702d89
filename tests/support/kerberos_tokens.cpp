/*
 * Reads the recorded Kerberos fixture once, on the first call to KerberosTokens, into a map keyed
 * by frame number. Each line that is neither empty nor starting with '#' holds a frame number, a
 * time split at its dot into whole and fractional parts, and the buffer as hex.
 */
#include "support/kerberos_tokens.h"

#include <fstream>
#include <sstream>
#include <string>

namespace tov {

namespace test {
namespace {

std::map<int, KerberosToken> ReadTokens() {
  std::ifstream file(std::string(TOV_SOURCE_DIR) + "/tests/fixtures/kerberos_tokens.txt");
  std::map<int, KerberosToken> tokens;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int frame = 0;
    std::string time;
    std::string hex;
    fields >> frame >> time >> hex;
    // A frame number seen twice reuses its entry: the time is replaced and the bytes are appended.
    KerberosToken& t = tokens[frame];
    const std::size_t dot = time.find('.');
    t.at = {std::stoll(time.substr(0, dot)), std::stoi(time.substr(dot + 1))};
    // Hex is read in pairs, so "a1b2c" gives 0xA1, 0xB2 and drops the odd last digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      t.bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
  }
  return tokens;
}

}  // namespace

const std::map<int, KerberosToken>& KerberosTokens() {
  // The file is read only on the first call; later calls return the same map.
  static const std::map<int, KerberosToken> tokens = ReadTokens();
  return tokens;
}

}  // namespace test

}  // namespace tov
