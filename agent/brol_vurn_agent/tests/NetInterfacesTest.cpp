/*
 * Checks how the agent ranks IPv4 interfaces and picks the address to advertise. The tables feed
 * fixed name and address pairs to the picker, the scorer and the private-range test, so they don't
 * depend on the host. The last test reads the host's real interfaces, so it asserts only what
 * holds on any machine.
 */
#include "platform/NetInterfaces.hpp"

#include <gtest/gtest.h>

namespace {
TEST(AdvertisedAddress, Table) {
  struct Case {
    const char* name;
    std::vector<NetInterface> list;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"LAN beats carrier-grade NAT", {{"utun3", "100.96.0.5"}, {"en0", "192.168.1.20"}}, "192.168.1.20"},
      {"link-local alone is still returned", {{"en0", "169.254.10.2"}}, "169.254.10.2"},
      {"bridge scores below a public address", {{"en0", "203.0.113.7"}, {"bridge100", "192.168.64.1"}}, "203.0.113.7"},
      {"docker bridge", {{"docker0", "172.17.0.1"}, {"eth0", "198.51.100.4"}}, "198.51.100.4"},
      {"virtual links", {{"wg0", "10.8.0.2"}, {"tun0", "10.9.0.2"}, {"virbr0", "192.168.122.1"}, {"eth0", "10.0.0.5"}},
       "10.0.0.5"},
      {"ties keep the earlier entry", {{"eth0", "10.0.0.5"}, {"eth1", "192.168.0.5"}}, "10.0.0.5"},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pickAdvertisedIPv4(c.list), c.want) << c.name;
}

TEST(AdvertisedAddress, Scores) {
  const std::pair<NetInterface, int> cases[] = {
      {{"eth0", "169.254.1.1"}, 0}, {{"eth0", "100.64.0.1"}, 1},  {{"eth0", "100.127.255.1"}, 1},
      {{"eth0", "100.128.0.1"}, 3}, {{"veth12", "10.1.1.1"}, 2},  {{"br-1a2b", "172.18.0.1"}, 2},
      {{"tap0", "8.8.8.8"}, 2},     {{"eth0", "172.16.0.1"}, 5},  {{"eth0", "8.8.8.8"}, 3},
  };
  for (const auto& [i, score] : cases) EXPECT_EQ(interfaceScore(i), score) << i.name << " " << i.ip;
}

TEST(PrivateLAN, Table) {
  // Four numbers must remain after empty and non-numeric parts are dropped, so "10.0.0" fails.
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},    {"172.16.0.1", true},   {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.168.0.1", true}, {"192.169.0.1", false}, {"10.0.0.300", true},     {"10.0.0", false},
      {"10..0.0.1", true},   {"x.10.0.0.1", true} /* non-numbers are left out */,  {"", false},              {"8.8.8.8", false},
  };
  for (auto [ip, want] : cases) EXPECT_EQ(isPrivateLAN(ip), want) << ip;
}

TEST(SystemInterfaces, LoopbackIsLeftOutAndHasNoHardwareAddress) {
  for (const auto& i : allIPv4Interfaces()) {
    EXPECT_NE(i.name, "lo");
    EXPECT_NE(i.ip, "127.0.0.1");
  }
  EXPECT_EQ(macAddress("lo"), std::nullopt);
  EXPECT_EQ(macAddress("no-such-interface"), std::nullopt);
  for (const auto& i : allIPv4Interfaces()) {
    if (auto mac = macAddress(i.name)) {
      // Six two-digit bytes and five separators make 17 characters.
      EXPECT_EQ(mac->size(), 17u);
    }
  }
}
}  // namespace
