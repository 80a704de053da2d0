#pragma once
// The machine's IPv4 interfaces, the address to advertise when the user chose none,
// private-LAN addresses, and hardware addresses.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct NetInterface {
  std::string name;  // "eth0", "wlan0", ...
  std::string ip;    // dotted decimal
  bool operator==(const NetInterface&) const = default;
};

std::vector<NetInterface> allIPv4Interfaces();
std::optional<std::string> primaryIPv4();
bool isPrivateLAN(std::string_view address);
std::optional<std::string> macAddress(std::string_view interfaceName);

// The choice behind primaryIPv4(), on a given list: link-local scores 0, the shared
// address space 100.64.0.0/10 1, tunnels, bridges and virtual links 2, private LAN
// addresses 5, anything else 3; the first entry with the best score wins.
int interfaceScore(const NetInterface& interface);
std::optional<std::string> pickAdvertisedIPv4(const std::vector<NetInterface>& interfaces);
