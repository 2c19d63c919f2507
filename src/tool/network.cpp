// The network section: interfaces from the network class directory of sysfs (one directory
// per interface, in index order), addresses from the kernel's address list.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <filesystem>

#include "tool/read_text.hpp"
#include "tool/system_info.hpp"

namespace kestrove::tool {

namespace {

int64_t parseInt(std::string_view s, int base = 10) {
  // from_chars does not accept a 0x prefix, so it is removed here. Text after the digits is
  // ignored, and missing digits or overflow give 0.
  if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  return ec == std::errc() ? v : 0;
}

// "aa:bb:cc:dd:ee:ff" in lower case, or "" when the address is missing or all zero.
std::string hardwareAddress(std::string_view text) {
  // Any character other than a hex digit or colon rejects the whole text. The number of groups is
  // not checked, so link types with longer addresses pass too. The all-zero address of a loopback
  // interface becomes "".
  std::string out;
  bool nonzero = false;
  for (char c : text) {
    if (c == ':') {
      out.push_back(':');
      continue;
    }
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return "";
    c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
    if (c != '0') nonzero = true;
    out.push_back(c);
  }
  return nonzero ? out : "";
}

// Names appear in table order and other bits are ignored. For 0x1003 the bits 0x1, 0x2 and 0x1000
// give "[UP BROADCAST MULTICAST]"; no known bit gives "[]".
std::string flagNames(int64_t f) {
  static constexpr std::pair<int64_t, const char*> names[] = {
      {IFF_UP, "UP"}, {IFF_BROADCAST, "BROADCAST"}, {IFF_LOOPBACK, "LOOPBACK"},
      {IFF_POINTOPOINT, "POINTTOPOINT"}, {IFF_MULTICAST, "MULTICAST"}};
  std::string out = "[";
  for (auto& [bit, name] : names) {
    if (!(f & bit)) continue;
    // A size above 1 means a name already follows the bracket.
    if (out.size() > 1) out.push_back(' ');
    out += name;
  }
  out.push_back(']');
  return out;
}

int prefixLength(const sockaddr* mask) {
  if (!mask) return 0;
  const unsigned char* b = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(b[i]));
  return bits;
}

// "address/prefix" of every IPv4 and IPv6 address, by interface name, in the kernel's order.
std::map<std::string, std::vector<std::string>> liveAddresses() {
  std::map<std::string, std::vector<std::string>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs also lists interfaces that have no address, with a null ifa_addr.
    if (!a->ifa_addr || !a->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int family = a->ifa_addr->sa_family;
    if (family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      // Link-layer entries come in the same list and are left out here; the hardware address is
      // read from sysfs instead.
      continue;
    }
    // Copies the name and text into strings, because the list they come from is freed after the
    // loop.
    out[a->ifa_name].push_back(std::string(text) + "/" + std::to_string(prefixLength(a->ifa_netmask)));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

NetworkInfo getNetworkInfo(const SystemRoots& roots, const std::string& hostname) {
  NetworkInfo net;
  net.hostname = hostname;
  std::error_code ec;
  std::filesystem::directory_iterator it(roots.netClass, ec);
  if (ec) return net;  // interfaces stay null
  struct Found {
    int64_t index;
    std::string name;
  };
  std::vector<Found> found;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return net;
    std::string name = it->path().filename().string();
    auto index = readLine(it->path().string() + "/ifindex");
    // An interface without a readable index sorts last instead of being dropped.
    found.push_back({index ? parseInt(*index) : INT64_MAX, std::move(name)});
  }
  // Directory order is unspecified, so sorting makes the report repeatable; the name settles equal
  // indexes.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.index != b.index ? a.index < b.index : a.name < b.name;
  });

  // Fetched once for all interfaces and then looked up by name.
  auto addresses = roots.addresses ? *roots.addresses : liveAddresses();
  std::vector<InterfaceInfo> list;
  list.reserve(found.size());
  for (auto& f : found) {
    std::string dir = roots.netClass + "/" + f.name;
    InterfaceInfo i;
    i.name = f.name;
    // Stays 0 when the file cannot be read, which reports the interface as "[]" and not up.
    int64_t flags = 0;
    if (auto t = readLine(dir + "/flags")) flags = parseInt(*t, 16);
    if (auto t = readLine(dir + "/mtu")) i.mtu = parseInt(*t);
    if (auto t = readLine(dir + "/address")) i.mac = hardwareAddress(*t);
    i.flags = flagNames(flags);
    i.isUp = flags & IFF_UP;
    i.isLoopback = flags & IFF_LOOPBACK;
    i.isMulticast = flags & IFF_MULTICAST;
    if (auto a = addresses.find(f.name); a != addresses.end() && !a->second.empty()) i.addresses = a->second;
    list.push_back(std::move(i));
  }
  // Assigned only at the end, so a readable directory without interfaces gives an empty list,
  // distinct from the null of one that could not be opened.
  net.interfaces = std::move(list);
  return net;
}

}  // namespace kestrove::tool
