/*
 * Lists the machine's IPv4 addresses, scores them to choose the one to advertise, and looks up an
 * interface's hardware address. The choice runs from the system's interface list through a score
 * for each entry to the highest one, so the preference between kinds of network lies entirely in
 * interfaceScore.
 */
#include "platform/NetInterfaces.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <fmt/format.h>

namespace {
constexpr std::string_view kLoopback = "lo";

// Splits at ".", drops empty pieces and pieces that are not integers.
std::vector<long long> addressNumbers(std::string_view text) {
  std::vector<long long> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    std::string_view piece = text.substr(start, dot - start);
    if (!piece.empty()) {
      long long v = 0;
      const char* b = piece.data();
      // std::from_chars takes a minus sign but no plus sign, so a leading plus is stepped over by
      // hand.
      if (*b == '+') ++b;
      auto [p, ec] = std::from_chars(b, piece.data() + piece.size(), v);
      // Parsing must reach the end of the piece, so "12a" is dropped, as is a number too large for
      // long long.
      if (ec == std::errc() && p == piece.data() + piece.size() && b != p) out.push_back(v);
    }
    start = dot + 1;
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Owns the list of getifaddrs and frees it on every way out of a scope. After a failure the list
// is null and loops over it simply do not run.
struct IfAddrs {
  ifaddrs* list = nullptr;
  IfAddrs() {
    if (getifaddrs(&list) != 0) list = nullptr;
  }
  ~IfAddrs() {
    if (list) freeifaddrs(list);
  }
};
}  // namespace

std::vector<NetInterface> allIPv4Interfaces() {
  std::vector<NetInterface> out;
  IfAddrs addrs;
  for (ifaddrs* a = addrs.list; a; a = a->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before its family is
    // read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name || kLoopback == a->ifa_name) continue;
    char host[1025];
    if (getnameinfo(a->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    bool seen = false;
    // An address found twice is kept once, under the interface listed first.
    for (const auto& n : out) seen = seen || n.ip == host;
    if (!seen) out.push_back({a->ifa_name, host});
  }
  return out;
}

bool isPrivateLAN(std::string_view address) {
  auto n = addressNumbers(address);
  if (n.size() != 4) return false;
  // The private ranges are 10.x, 172.16 to 172.31 and 192.168.
  return n[0] == 10 || (n[0] == 172 && n[1] >= 16 && n[1] <= 31) || (n[0] == 192 && n[1] == 168);
}

int interfaceScore(const NetInterface& i) {
  if (startsWith(i.ip, "169.254.")) return 0;
  auto n = addressNumbers(i.ip);
  if (n.size() == 4 && n[0] == 100 && n[1] >= 64 && n[1] <= 127) return 1;
  static constexpr std::string_view kVirtual[] = {"utun", "bridge", "awdl", "llw", "tun", "tap", "wg",
                                                  "docker", "br-", "virbr", "veth"};
  for (auto prefix : kVirtual)
    if (startsWith(i.name, prefix)) return 2;
  if (isPrivateLAN(i.ip)) return 5;
  return 3;
}

std::optional<std::string> pickAdvertisedIPv4(const std::vector<NetInterface>& interfaces) {
  const NetInterface* best = nullptr;
  int bestScore = -1;
  for (const auto& i : interfaces) {
    int s = interfaceScore(i);
    // The strict comparison keeps the earlier interface on a tie, and starting from -1 lets even a
    // link-local address with score 0 be chosen when there is nothing better.
    if (s > bestScore) {
      best = &i;
      bestScore = s;
    }
  }
  if (!best) return std::nullopt;
  return best->ip;
}

std::optional<std::string> primaryIPv4() { return pickAdvertisedIPv4(allIPv4Interfaces()); }

std::optional<std::string> macAddress(std::string_view name) {
  IfAddrs addrs;
  for (ifaddrs* a = addrs.list; a; a = a->ifa_next) {
    // The hardware address comes in the AF_PACKET entry, separate from the interface's IPv4
    // entries.
    if (!a->ifa_addr || !a->ifa_name || name != a->ifa_name || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    // Only six-byte addresses fit the format below; loopback is left out by its hardware type.
    if (ll->sll_halen != 6 || ll->sll_hatype == ARPHRD_LOOPBACK) continue;
    const unsigned char* m = ll->sll_addr;
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
  }
  return std::nullopt;
}
