// Adapter selection and capture setup through a fixed adapter list, and once
// against this machine's own adapters.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "app/device_setup.h"
#include "app/options.h"
#include "app/run_settings.h"
#include "support/ci_gate.h"
#include "support/console_capture.h"
#include "support/fake_pcap.h"
#include "support/frame_builder.h"
#include "support/log_files.h"
#include "support/temp_dir.h"

namespace tov {

namespace {

using tov::test::AdapterDef;
using tov::test::AddressDef;
using tov::test::Ipv4;

const std::vector<AdapterDef> kAdapters = {
    {"eth0",
     "Intel",
     {{AddressDef::kIpv4, {192, 168, 1, 10}, Ipv4{255, 255, 0, 0}},
      {AddressDef::kIpv6, {}, std::nullopt, "fe80::a%2"},
      {AddressDef::kNoAddress, {}, std::nullopt}}},
    {"wlan0", std::nullopt, {{AddressDef::kIpv4, {172, 16, 0, 5}, Ipv4{255, 255, 255, 0}}}},
    {"eth1",
     "Realtek",
     {{AddressDef::kIpv4, {10, 0, 0, 1}, Ipv4{255, 0, 0, 0}}, {AddressDef::kIpv4, {10, 0, 0, 2}, std::nullopt}}},
    {"eth2", "Later", {{AddressDef::kIpv4, {10, 9, 9, 9}, std::nullopt}}},
};

constexpr char kListing[] =
    "Device list\n"
    "1. eth0\n\tDescription: Intel\n\tAddress: 192.168.1.10\n\tAddress: fe80::a%2\n\n"
    "2. wlan0\n\nERROR : (No description available)\n"
    "3. eth1\n\tDescription: Realtek\n\tAddress: 10.0.0.1\n\tAddress: 10.0.0.2\n\n"
    "4. eth2\n\tDescription: Later\n\tAddress: 10.9.9.9\n\n"
    "\nEnter the interface number (1-4):";

class DeviceSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OptionInfo.AutoRun = 0;
    OptionInfo.DeviceSetNo = -7;
    OptionInfo.PcapReadTimeout = 250;
    CaptureOption.DeviceName[0] = '\0';
    pcap_.SetAdapters(kAdapters);
    pcap_.on_free = [this] { console_at_free_ = console_ ? console_->Output().size() : 0; };
  }
  void TearDown() override {
    OptionInfo.AutoRun = 0;
    CaptureOption.DeviceName[0] = '\0';
  }

  struct Result {
    std::optional<int> status;
    std::string console;
    std::string unread_input;
  };

  // Runs a device setup with `input` typed at the console; "K\n" after the
  // number shows whether the key wait read a line.
  Result Setup(const std::string& input) {
    Result r;
    tov::test::ConsoleCapture console(input);
    console_ = &console;
    r.status = DeviceSetup(pcap_, device_);
    r.console = console.Output();
    r.unread_input = console.UnreadInput();
    console_ = nullptr;
    return r;
  }

  Ipv4 Selected() const { return {device_.SelectAddress[0], device_.SelectAddress[1], device_.SelectAddress[2], device_.SelectAddress[3]}; }

  tov::test::LogFiles logs_;
  tov::test::FakePcap pcap_;
  CaptureDevice device_;
  tov::test::ConsoleCapture* console_ = nullptr;
  std::size_t console_at_free_ = 0;
};

// The kernel buffer in bytes, as libpcap takes it (an int): the largest
// settings are held at its limit, never wrapped to a size it ignores.
TEST_F(DeviceSetupTest, TheCaptureBufferIsSetInBytesUpToLibpcapsLimit) {
  const std::int32_t saved = RunOption.BufferMiB;
  for (const auto& [mib, bytes] : {std::pair{1, 1 << 20}, {2047, 2047 << 20}, {2048, 0x7FFFFFFF}, {4096, 0x7FFFFFFF}}) {
    RunOption.BufferMiB = mib;
    Setup("3\nK\n");
    EXPECT_EQ(pcap_.opened_buffer, bytes) << mib << " MiB";
  }
  RunOption.BufferMiB = saved;
}

TEST_F(DeviceSetupTest, ListsSelectsOpensAndFilters) {
  const Result r = Setup("3\nK\n");
  EXPECT_EQ(r.status, std::nullopt);
  EXPECT_EQ(r.console, std::string(kListing) +
                           "Select Address: 192.168.1.10\nSelect Address: 10.0.0.1\nSelect Address: 10.0.0.2\n");
  EXPECT_EQ(r.unread_input, "K\n") << "no key wait after a success";
  EXPECT_EQ(logs_.ErrorTexts(),
            (std::vector<std::string>{"Info:1. eth0", "Info:\tDescription: Intel", "Info:\tAddress: 192.168.1.10",
                                      "Info:\tAddress: fe80::a%2", "Info:2. wlan0", "Info:3. eth1",
                                      "Info:\tDescription: Realtek", "Info:\tAddress: 10.0.0.1",
                                      "Info:\tAddress: 10.0.0.2", "Info:4. eth2", "Info:\tDescription: Later",
                                      "Info:\tAddress: 10.9.9.9", "Info:Select Address: 192.168.1.10",
                                      "Info:Select Address: 10.0.0.1", "Info:Select Address: 10.0.0.2",
                                      "Info:Open pcap_findalldevs: eth1"}));
  EXPECT_EQ(Selected(), (Ipv4{10, 0, 0, 2})) << "the chosen adapter's last IPv4 address";
  EXPECT_EQ(OptionInfo.DeviceSetNo, 3);
  EXPECT_EQ(pcap_.opened_name, "eth1");
  EXPECT_EQ(pcap_.opened_snaplen, 65536);
  EXPECT_EQ(pcap_.opened_promisc, 1);
  EXPECT_EQ(pcap_.opened_timeout, 250);
  EXPECT_EQ(pcap_.opened_buffer, 64 << 20) << "BufferMiB's default";
  EXPECT_EQ(pcap_.compiled_filter, kEthernetCaptureFilter);
  EXPECT_EQ(device_.Link, tov::LinkType::Ethernet);
  EXPECT_EQ(pcap_.compiled_optimize, 1);
  const std::uint8_t mask[4] = {255, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&pcap_.compiled_netmask, mask, 4), 0) << "the first entry's netmask bytes as they stand";
  EXPECT_EQ(pcap_.setfilter_calls, 1);
  EXPECT_EQ(pcap_.free_count, 1);
  EXPECT_NE(device_.Handle, nullptr);
  EXPECT_TRUE(device_.HasDescription);
  EXPECT_STREQ(device_.Description, "Realtek");
}

TEST_F(DeviceSetupTest, AutoRunTakesTheStoredNumberWithoutInput) {
  OptionInfo.AutoRun = 1;
  OptionInfo.DeviceSetNo = 1;
  const Result r = Setup("K\n");
  EXPECT_EQ(r.status, std::nullopt);
  EXPECT_EQ(r.console, std::string(kListing) + "1\nSelect Address: 192.168.1.10\nSelect Address: fe80::a%2\n");
  EXPECT_EQ(r.unread_input, "K\n");
  EXPECT_EQ(Selected(), (Ipv4{192, 168, 1, 10}));
  // The server is every address of the adapter, the link-local one on its scope.
  EXPECT_EQ(device_.ServerAddresses,
            (std::vector<tov::IpAddress>{*tov::ParseAddress("192.168.1.10"), *tov::ParseAddress("fe80::a%2")}));
}

// Adapter numbers shift when an interface comes or goes; a DeviceName holds
// automatic start to its adapter whatever number the stored one has become.
TEST_F(DeviceSetupTest, AutoRunTakesTheNamedAdapterOverTheStoredNumber) {
  OptionInfo.AutoRun = 1;
  OptionInfo.DeviceSetNo = 1;
  std::snprintf(CaptureOption.DeviceName, sizeof CaptureOption.DeviceName, "eth2");
  const Result r = Setup("K\n");
  EXPECT_EQ(r.status, std::nullopt);
  EXPECT_EQ(r.console, std::string(kListing) + "eth2\nSelect Address: 192.168.1.10\nSelect Address: 10.0.0.1\n" +
                           "Select Address: 10.0.0.2\nSelect Address: 10.9.9.9\n");
  EXPECT_EQ(device_.ServerAddresses, (std::vector<tov::IpAddress>{*tov::ParseAddress("10.9.9.9")}));
  EXPECT_EQ(pcap_.opened_name, "eth2");
  EXPECT_EQ(OptionInfo.DeviceSetNo, 4) << "the number follows the name";
  EXPECT_EQ(Selected(), (Ipv4{10, 9, 9, 9}));
}

// The name of the adapter chosen by number is kept beside its number, for
// the option list to write; without AutoRun a stored name does not choose.
TEST_F(DeviceSetupTest, ChosenNumberKeepsTheAdapterName) {
  std::snprintf(CaptureOption.DeviceName, sizeof CaptureOption.DeviceName, "eth0");
  EXPECT_EQ(Setup("2\n").status, std::nullopt);
  EXPECT_EQ(pcap_.opened_name, "wlan0");
  EXPECT_STREQ(CaptureOption.DeviceName, "wlan0");

  OptionInfo.AutoRun = 1;
  OptionInfo.DeviceSetNo = 3;
  CaptureOption.DeviceName[0] = '\0';
  EXPECT_EQ(Setup("").status, std::nullopt);
  EXPECT_STREQ(CaptureOption.DeviceName, "eth1");
}

TEST_F(DeviceSetupTest, NetmaskDefaultsToClassCWithoutAFirstNetmask) {
  pcap_.SetAdapters({{"bare", "No addresses", {}}, {"nomask", "Mask missing", {{AddressDef::kIpv4, {1, 2, 3, 4}}}}});
  const std::uint8_t class_c[4] = {255, 255, 255, 0};
  for (const char* choice : {"1\n", "2\n"}) {
    pcap_.compiled_netmask = 0;
    EXPECT_EQ(Setup(choice).status, std::nullopt) << choice;
    EXPECT_EQ(std::memcmp(&pcap_.compiled_netmask, class_c, 4), 0) << choice;
  }
}

// Linux gives most Ethernet adapters no description: the chosen adapter's
// own addresses are still taken, and without any the address stays unset
// rather than borrowing another adapter's.
TEST_F(DeviceSetupTest, ChosenAdapterWithoutDescriptionOrIpv4OrAnyAddress) {
  const Result no_description = Setup("2\n");
  EXPECT_EQ(no_description.status, std::nullopt);
  EXPECT_TRUE(no_description.console.ends_with("(1-4):Select Address: 192.168.1.10\nSelect Address: 172.16.0.5\n"));
  EXPECT_EQ(Selected(), (Ipv4{172, 16, 0, 5}));
  EXPECT_FALSE(device_.HasDescription);
  EXPECT_STREQ(device_.Description, "");

  pcap_.SetAdapters({{"eth0", "Has one", {{AddressDef::kIpv4, {192, 168, 1, 10}}}},
                     {"tun0", "Only IPv6", {{AddressDef::kIpv6, {}, std::nullopt, "fd00::5"}}},
                     {"dummy0", "None", {}}});
  EXPECT_EQ(Setup("2\n").status, std::nullopt);
  EXPECT_EQ(Selected(), (Ipv4{0, 0, 0, 0}));
  EXPECT_EQ(device_.ServerAddresses, (std::vector<tov::IpAddress>{*tov::ParseAddress("fd00::5")}));
  EXPECT_EQ(logs_.ErrorTexts().back(), "Info:Open pcap_findalldevs: tun0");

  EXPECT_EQ(Setup("3\n").status, std::nullopt);
  EXPECT_TRUE(device_.ServerAddresses.empty());
  const auto texts = logs_.ErrorTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Warn:dummy0 has no IP address: no frame can be attributed to this server."),
            texts.end());
}

// "any" captures on every adapter, Linux cooked: the server is every
// address of every adapter, and a link-local one stands on whichever link
// it is seen, since a cooked frame does not say which adapter took it.
TEST_F(DeviceSetupTest, AnyTakesEveryAdaptersAddresses) {
  pcap_.SetAdapters({kAdapters[0], {"any", "Pseudo-device that captures on all interfaces", {}}, kAdapters[2]});
  pcap_.link_type = DLT_LINUX_SLL;
  const Result r = Setup("2\n");
  EXPECT_EQ(r.status, std::nullopt);
  EXPECT_TRUE(r.console.ends_with("(1-3):Select Address: 192.168.1.10\nSelect Address: fe80::a%2\n"
                                  "Select Address: 10.0.0.1\nSelect Address: 10.0.0.2\n"))
      << r.console;
  EXPECT_EQ(device_.ServerAddresses,
            (std::vector<tov::IpAddress>{*tov::ParseAddress("192.168.1.10"), *tov::ParseAddress("fe80::a"),
                                         *tov::ParseAddress("10.0.0.1"), *tov::ParseAddress("10.0.0.2")}));
  EXPECT_EQ(Selected(), (Ipv4{10, 0, 0, 2})) << "the last IPv4 address";
  EXPECT_EQ(pcap_.opened_name, "any");
  EXPECT_EQ(device_.Link, tov::LinkType::LinuxCooked);
  EXPECT_EQ(pcap_.compiled_filter, kCookedCaptureFilter);
}

struct FailureCase {
  const char* name;
  std::function<void(tov::test::FakePcap&)> arrange;
  const char* input;
  int auto_run_number;  // AutoRun with this DeviceSetNo; -1: typed input
  const char* console_tail;
  const char* error_text;
  int status;
  bool list_released;
  bool key_wait;
};

class DeviceSetupFailureTest : public DeviceSetupTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DeviceSetupFailureTest, ReportsReleasesWaitsAndEnds) {
  const FailureCase& c = GetParam();
  c.arrange(pcap_);
  if (c.auto_run_number >= 0) {
    OptionInfo.AutoRun = 1;
    OptionInfo.DeviceSetNo = c.auto_run_number;
  }
  const Result r = Setup(std::string(c.input) + "K\n");
  EXPECT_EQ(r.status, c.status);
  EXPECT_TRUE(r.console.ends_with(c.console_tail)) << r.console;
  EXPECT_EQ(logs_.ErrorTexts().back(), std::string("Err:") + c.error_text);
  EXPECT_EQ(pcap_.free_count, c.list_released ? 1 : 0);
  if (c.list_released) {
    EXPECT_EQ(console_at_free_, r.console.size() - 1) << "released just before the last line end";
  }
  EXPECT_EQ(r.unread_input, c.key_wait ? "" : "K\n");
  EXPECT_EQ(device_.Handle, nullptr);
}

const auto kNothing = [](tov::test::FakePcap&) {};

INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceSetupFailureTest,
    ::testing::Values(
        FailureCase{"FetchFails",
                    [](tov::test::FakePcap& p) {
                      p.findalldevs_result = -1;
                      p.findalldevs_error = "socket: Operation not permitted";
                    },
                    "", -1, "ERROR : Error in pcap_findalldevs: socket: Operation not permitted\n",
                    "Error in pcap_findalldevs: socket: Operation not permitted", 1, false, false},
        FailureCase{"NoAdapters", [](tov::test::FakePcap& p) { p.SetAdapters({}); }, "", -1,
                    "Device list\n\nERROR : No interfaces found! Make sure WinPcap is installed.\n\n",
                    "No interfaces found! Make sure WinPcap is installed.", -1, false, true},
        FailureCase{"NumberZero", kNothing, "0\n", -1, "(1-4):\nERROR : Interface number out of range.\n\n",
                    "Interface number out of range.", -1, true, true},
        FailureCase{"NumberAboveCount", kNothing, "5\n", -1, "(1-4):\nERROR : Interface number out of range.\n\n",
                    "Interface number out of range.", -1, true, true},
        FailureCase{"NoNumber", kNothing, "eth1\n", -1, "(1-4):\nERROR : Interface number out of range.\n\n",
                    "Interface number out of range.", -1, true, true},
        FailureCase{"AutoRunWithNumberZero", kNothing, "", 0,
                    "(1-4):0\n\nERROR : Interface number out of range.\n\n", "Interface number out of range.", -1,
                    true, true},
        FailureCase{"AutoRunWithUnknownName",
                    [](tov::test::FakePcap&) {
                      std::snprintf(CaptureOption.DeviceName, sizeof CaptureOption.DeviceName, "eth1x");
                    },
                    "", 3, "(1-4):eth1x\n\nERROR : No interface named eth1x (DeviceName).\n\n",
                    "No interface named eth1x (DeviceName).", -1, true, true},
        FailureCase{"OpenFails", [](tov::test::FakePcap& p) { p.open_fails = true; }, "3\n", -1,
                    "Select Address: 10.0.0.2\n\nERROR : Unable to open the adapter. eth1 is not supported by "
                    "WinPcap\n\n",
                    "Unable to open the adapter. eth1 is not supported by WinPcap", -1, true, true},
        FailureCase{"UnknownLinkType", [](tov::test::FakePcap& p) { p.link_type = DLT_IEEE802_11; }, "3\n", -1,
                    "Select Address: 10.0.0.2\n\nERROR : Unable to capture on eth1: link type 105 (IEEE802_11, "
                    "802.11) is not one this program reads.\n\n",
                    "Unable to capture on eth1: link type 105 (IEEE802_11, 802.11) is not one this program reads.",
                    -1, true, true},
        FailureCase{"CompileFails", [](tov::test::FakePcap& p) { p.compile_result = -1; }, "3\n", -1,
                    "Select Address: 10.0.0.2\n\nERROR : Unable to compile the packet filter. Check the syntax.\n\n",
                    "Unable to compile the packet filter. Check the syntax.", -1, true, true},
        FailureCase{"SetFilterFails", [](tov::test::FakePcap& p) { p.setfilter_result = -1; }, "3\n", -1,
                    "Select Address: 10.0.0.2\n\nERROR : Error setting the filter.\n\n", "Error setting the filter.",
                    -1, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceSetupTest, TypedNumberIsStoredBeforeTheRangeTest) {
  Setup("9\n");
  EXPECT_EQ(OptionInfo.DeviceSetNo, 9);
  Setup("\n");
  EXPECT_EQ(OptionInfo.DeviceSetNo, 0);
}

TEST(TOViptos, WritesDottedTextAndTheBytesInMemoryOrder) {
  const std::uint8_t bytes[4] = {192, 168, 1, 10};
  std::uint32_t in;
  std::memcpy(&in, bytes, 4);
  std::uint8_t out[4] = {};
  EXPECT_STREQ(TOViptos(in, out), "192.168.1.10");
  EXPECT_EQ(std::memcmp(out, bytes, 4), 0);
  EXPECT_STREQ(TOViptos(0xFFFFFFFFu, nullptr), "255.255.255.255");
}

TEST(TOViptos, TwelveBuffersInARing) {
  std::set<const char*> buffers;
  const char* first = TOViptos(0x01020304u, nullptr);
  buffers.insert(first);
  for (int i = 1; i < 12; ++i) buffers.insert(TOViptos(static_cast<std::uint32_t>(i), nullptr));
  EXPECT_EQ(buffers.size(), 12u);
  EXPECT_STREQ(first, "4.3.2.1") << "still valid after 11 more calls";
  EXPECT_EQ(TOViptos(0, nullptr), first) << "the 13th call writes into the first call's buffer";
}

// This machine's adapters through libpcap itself: "any" opens Linux cooked
// with every adapter's addresses; the loopback device is Ethernet framed on
// Linux and opens when it is up. Opening needs root: without it the test
// stops.
class RealAdapterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    OptionInfo.AutoRun = 0;
    CaptureOption.DeviceName[0] = '\0';
  }

  // Number of the first adapter whose name is `name`, or 0.
  static int NumberOf(const char* name) {
    pcap_if_t* list = nullptr;
    char errbuf[PCAP_ERRBUF_SIZE];
    if (pcap_findalldevs(&list, errbuf) != 0) return 0;
    int number = 0, n = 0;
    for (pcap_if_t* d = list; d != nullptr && number == 0; d = d->next) {
      ++n;
      if (std::strcmp(d->name, name) == 0) number = n;
    }
    pcap_freealldevs(list);
    return number;
  }

  // Of every adapter, either family.
  static std::size_t IpAddressCount() {
    pcap_if_t* list = nullptr;
    char errbuf[PCAP_ERRBUF_SIZE];
    if (pcap_findalldevs(&list, errbuf) != 0) return 0;
    std::size_t count = 0;
    for (const pcap_if_t* d = list; d != nullptr; d = d->next) {
      for (const pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
        count += a->addr != nullptr && (a->addr->sa_family == AF_INET || a->addr->sa_family == AF_INET6);
      }
    }
    pcap_freealldevs(list);
    return count;
  }

  std::pair<std::optional<int>, std::string> SetupNumber(int number) {
    OptionInfo.AutoRun = 1;
    OptionInfo.DeviceSetNo = number;
    // The name an earlier setup kept would choose instead of the number.
    CaptureOption.DeviceName[0] = '\0';
    std::optional<int> status;
    const std::string console = tov::test::ConsoleOf([&] { status = DeviceSetup(tov::SystemPcap(), device_); });
    return {status, console};
  }

  tov::test::LogFiles logs_;
  CaptureDevice device_;
};

TEST_F(RealAdapterTest, AnyDeviceOpensCookedAndLoopbackOpens) {
  const int any = NumberOf("any");
  const int lo = NumberOf("lo");
  if (any == 0 || lo == 0) TOV_SKIP_OUTSIDE_CI() << "this machine lists no \"any\" or \"lo\" device";
  const auto [any_status, any_console] = SetupNumber(any);
  if (any_console.find("Unable to open the adapter") != std::string::npos) {
    TOV_SKIP_OUTSIDE_CI() << "capture needs root here";
  }
  ASSERT_EQ(any_status, std::nullopt) << any_console;
  EXPECT_NE(device_.Handle, nullptr);
  EXPECT_EQ(device_.Link, tov::LinkType::LinuxCooked);
  EXPECT_EQ(device_.ServerAddresses.size(), IpAddressCount());

  // Inside a fresh network namespace the loopback device is down and
  // cannot be opened; up, it opens as Ethernet and takes the filter.
  const auto [lo_status, lo_console] = SetupNumber(lo);
  if (lo_status) {
    EXPECT_TRUE(lo_console.ends_with("\nERROR : Unable to open the adapter. lo is not supported by WinPcap\n\n"))
        << lo_console;
  } else {
    EXPECT_NE(device_.Handle, nullptr);
  }
}

// The filter of each link type as libpcap compiles it, live (a dead
// handle) and for a saved capture: IPv4 TCP, and IPv6 TCP on the SMB ports
// or behind extension headers, pass untagged and, on Ethernet, behind one or
// two VLAN tags; other protocols and IPv6 TCP of other services do not.
// libpcap compiles no "vlan" for Linux cooked, whose tagged frames all pass
// for the decoder to read. Frames are filtered as a saved capture's: only
// there does libpcap take BSD loopback's IPv6 families as the BSDs number
// them (live, this host's, and no BSD host captures live here).
TEST(CaptureFilter, PassesIpv4AndIpv6TcpOfEveryLinkType) {
  struct Case {
    tov::test::FrameSpec spec;
    bool passes;
  };
  const tov::test::Ip client6 = "fd00::2", server6 = "fd00::1";
  const Case cases[] = {{{}, true},
                        {{.vlans = {7}}, true},
                        {{.vlans = {7, 8}}, true},
                        {{.dst_port = 80}, true},
                        {{.ihl = 4}, true},  // the decoder, not the filter, refuses it
                        {{.ip_protocol = 17}, false},
                        {{.ip_protocol = 17, .vlans = {7}}, false},
                        {{.src_ip = client6, .dst_ip = server6}, true},
                        {{.src_ip = server6, .dst_ip = client6, .src_port = 139, .dst_port = 50000}, true},
                        {{.src_ip = client6, .dst_ip = server6, .vlans = {7}}, true},
                        {{.src_ip = client6, .dst_ip = server6, .vlans = {7, 8}}, true},
                        {{.src_ip = client6, .dst_ip = server6, .ip6_extensions = {{0}}, .vlans = {7, 8}}, true},
                        {{.src_ip = client6, .dst_ip = server6, .ip6_extensions = {{60}, {43}}}, true},
                        {{.src_ip = client6, .dst_ip = server6, .dst_port = 80}, false},
                        {{.src_ip = client6, .dst_ip = server6, .dst_port = 80, .vlans = {7}}, false},
                        {{.src_ip = client6, .dst_ip = server6, .ip_protocol = 17}, false}};
  // An IPv6 fragment past the first holds no port: it passes, for the
  // decoder to put together.
  const tov::test::Bytes whole = tov::test::BuildFrame({.src_ip = client6, .dst_ip = server6, .payload = tov::test::Bytes(200, 1)});
  const std::vector<tov::test::Bytes> fragments = tov::test::Fragments(whole, 64);
  const tov::test::TempDir empty;  // an empty saved capture of each link type
  for (const int datalink : {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_NULL, DLT_LOOP, DLT_RAW, DLT_IPV4, DLT_IPV6}) {
    const auto link = tov::LinkTypeOf(datalink);
    ASSERT_TRUE(link) << datalink;
    pcap_t* dead = pcap_open_dead(datalink, 65536);
    bpf_program program{};
    ASSERT_EQ(pcap_compile(dead, &program, CaptureFilterOf(*link), 1, PCAP_NETMASK_UNKNOWN), 0)
        << datalink << ": " << pcap_geterr(dead);
    pcap_freecode(&program);
    pcap_close(dead);
    const std::string path = empty.File(std::to_string(datalink) + ".pcap");
    tov::test::WritePcap(path, {}, datalink);
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* saved = pcap_open_offline(path.c_str(), errbuf);
    ASSERT_NE(saved, nullptr) << errbuf;
    ASSERT_EQ(pcap_compile(saved, &program, CaptureFilterOf(*link), 1, PCAP_NETMASK_UNKNOWN), 0)
        << datalink << ": " << pcap_geterr(saved);
    const bool tags = datalink == DLT_EN10MB || datalink == DLT_LINUX_SLL;
    for (const Case& c : cases) {
      const bool v6 = c.spec.src_ip.address.v6();
      if ((!tags && !c.spec.vlans.empty()) || (datalink == DLT_IPV4 && v6) || (datalink == DLT_IPV6 && !v6)) continue;
      tov::test::FrameSpec spec = c.spec;
      spec.link_type = datalink;
      const tov::test::Bytes frame = tov::test::BuildFrame(spec);
      const pcap_pkthdr header = tov::test::CaptureHeader(frame, 0, 0);
      const bool passes = c.passes || (datalink == DLT_LINUX_SLL && !c.spec.vlans.empty());
      EXPECT_EQ(pcap_offline_filter(&program, &header, frame.data()) != 0, passes)
          << "link type " << datalink << ": " << tov::AddressText(c.spec.src_ip) << " port " << c.spec.dst_port
          << ", protocol " << int{c.spec.ip_protocol} << ", " << c.spec.vlans.size() << " tags";
    }
    for (const tov::test::Bytes& fragment : fragments) {
      if (datalink == DLT_IPV4) break;
      const tov::test::Bytes framed = tov::test::Reframed(fragment, datalink);
      const pcap_pkthdr header = tov::test::CaptureHeader(framed, 0, 0);
      EXPECT_NE(pcap_offline_filter(&program, &header, framed.data()), 0) << "link type " << datalink;
    }
    pcap_freecode(&program);
    pcap_close(saved);
  }
}

}  // namespace

}  // namespace tov
