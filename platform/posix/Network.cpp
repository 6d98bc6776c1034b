// The system's view of its network towards the modem: the adapters (getifaddrs and
// /sys/class/net), the route (/proc/net/route), the neighbour entry (/proc/net/arp) and
// the answer to a TCP connection. Only facts are gathered here; the engine judges them.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "Interrupt.h"
#include "System.h"

namespace korv {
namespace sys {

namespace {

constexpr unsigned kRouteUp = 0x1;    // RTF_UP
constexpr unsigned kArpComplete = 0x2;  // ATF_COM: the neighbour's hardware address is known

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

AdapterKind KindOf(const std::string& name, unsigned flags) {
    const std::string dir = "/sys/class/net/" + name;
    if (Exists(dir + "/wireless") || Exists(dir + "/phy80211")) return AdapterKind::Wireless;
    // An Ethernet adapter that talks ARP; a dummy, a tunnel or a point-to-point link cannot
    // be the cable to the modem.
    if (ReadLine(dir + "/type") == "1" && !(flags & IFF_NOARP) && !(flags & IFF_POINTOPOINT)) return AdapterKind::Wired;
    return AdapterKind::Other;
}

unsigned PrefixOf(uint32_t mask) {
    unsigned bits = 0;
    while (mask & 0x80000000u) {
        ++bits;
        mask <<= 1;
    }
    return bits;
}

// Interface names are ASCII in practice; anything else shows as '?' rather than as bytes
// that are not code page 949.
std::string Shown(const std::string& name) {
    std::string out;
    for (unsigned char c : name) out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    return out;
}

bool ReadAdapters(NetworkView& view) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    std::map<std::string, size_t> at;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_name || (i->ifa_flags & IFF_LOOPBACK)) continue;
        const std::string name = i->ifa_name;
        auto found = at.find(name);
        if (found == at.end()) {
            NetworkAdapter adapter;
            adapter.name = Shown(name);
            adapter.kind = KindOf(name, i->ifa_flags);
            // Up and with its carrier: the cable is in and the other end is on.
            adapter.linkUp = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
            found = at.emplace(name, view.adapters.size()).first;
            view.adapters.push_back(adapter);
        }
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && i->ifa_netmask) {
            AdapterAddress a;
            a.address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
            a.prefix = PrefixOf(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr));
            view.adapters[found->second].addresses.push_back(a);
        }
    }
    freeifaddrs(list);
    return true;
}

// The main table's most specific route to the modem, the lowest metric among equals.
void ReadRoute(uint32_t modem, NetworkView& view) {
    std::ifstream in("/proc/net/route");
    std::string line;
    if (!std::getline(in, line)) return;
    view.routeKnown = true;
    int bestPrefix = -1;
    unsigned long bestMetric = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        unsigned long destination, gateway, flags, refs, use, metric, mask;
        if (!(fields >> name >> std::hex >> destination >> gateway >> flags >> std::dec >> refs >> use >> metric >>
              std::hex >> mask)) {
            continue;
        }
        if (!(flags & kRouteUp)) continue;
        // The kernel prints the addresses in the machine's own byte order of the network's.
        uint32_t dest = ntohl(static_cast<uint32_t>(destination)), m = ntohl(static_cast<uint32_t>(mask));
        if ((modem & m) != dest) continue;
        int prefix = static_cast<int>(PrefixOf(m));
        if (prefix > bestPrefix || (prefix == bestPrefix && metric < bestMetric)) {
            bestPrefix = prefix;
            bestMetric = metric;
            view.routeAdapter = Shown(name);
        }
    }
}

void ReadNeighbour(const std::string& modem, NetworkView& view) {
    std::ifstream in("/proc/net/arp");
    std::string line;
    if (!std::getline(in, line)) return;
    view.neighbour = Neighbour::None;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string address, type, flags, hardware, mask, device;
        if (!(fields >> address >> type >> flags >> hardware >> mask >> device)) continue;
        if (address != modem || (!view.routeAdapter.empty() && Shown(device) != view.routeAdapter)) continue;
        view.neighbour = std::stoul(flags, nullptr, 16) & kArpComplete ? Neighbour::Reachable : Neighbour::Unresolved;
    }
}

// A TCP connection to the port, closed as soon as it is made; a stop request ends the wait.
TcpAnswer Probe(uint32_t modem, unsigned port, unsigned probeMs) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return TcpAnswer::Unknown;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(modem);
    TcpAnswer answer = TcpAnswer::Unknown;
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    int error = rc == 0 ? 0 : errno;
    if (rc != 0 && errno == EINPROGRESS) {
        error = ETIMEDOUT;
        for (unsigned waited = 0; waited < probeMs && !StopRequested(); waited += 100) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 100) > 0) {
                socklen_t length = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = EIO;
                break;
            }
        }
    }
    switch (error) {
    case 0: answer = TcpAnswer::Connected; break;
    case ECONNREFUSED: answer = TcpAnswer::Refused; break;
    case ETIMEDOUT: answer = TcpAnswer::TimedOut; break;
    case EHOSTUNREACH:
    case ENETUNREACH: answer = TcpAnswer::Unreachable; break;
    default: break;
    }
    close(fd);
    return answer;
}

}  // namespace

bool ReadNetwork(const std::string& modem, unsigned port, unsigned probeMs, NetworkView& view) {
    uint32_t address = 0;
    if (!ParseIpv4(modem, address) || !ReadAdapters(view)) return false;
    ReadRoute(address, view);
    if (probeMs > 0) view.tcp = Probe(address, port, probeMs);
    // After the probe, whose connection attempt asked the neighbour afresh.
    ReadNeighbour(modem, view);
    return true;
}

}  // namespace sys
}  // namespace korv
