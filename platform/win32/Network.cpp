// The system's view of its network towards the modem, from the IP Helper functions: the
// adapters (GetAdaptersAddresses), the route (GetBestInterface), the neighbour entry
// (GetIpNetTable2) and the answer to a TCP connection (Winsock). IP Helper is no KnownDLL:
// it is loaded from System32 at the first look, and each function is looked up, so a
// system that lacks one gives a view without that part (or none) rather than a wrong one.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <vector>

#include "System.h"
#include "SystemLibraries.h"
#include "TextCodec.h"

namespace korv {
namespace sys {

namespace {

constexpr DWORD kTypeEthernet = 6;     // IF_TYPE_ETHERNET_CSMACD
constexpr DWORD kTypeLoopback = 24;    // IF_TYPE_SOFTWARE_LOOPBACK
constexpr DWORD kTypeWireless = 71;    // IF_TYPE_IEEE80211

// Each pointer stays null until its lookup succeeds, so a caller tests the ones it needs before
// use. The types come from the SDK declarations through decltype, which ties the signatures to the
// headers without importing the functions.
struct IpHelper {
    decltype(&::GetAdaptersAddresses) getAdapters = nullptr;
    decltype(&::GetBestInterface) bestInterface = nullptr;
    decltype(&::GetIpNetTable2) neighbours = nullptr;
    decltype(&::FreeMibTable) freeTable = nullptr;
};

template <typename Function>
void Find(HMODULE module, const char* name, Function& out) {
    // A name the library lacks gives a null here, and copying it leaves the pointer null. The
    // bytes are copied because FARPROC and the target are unrelated function pointer types; the
    // assertion keeps the sizes equal.
    FARPROC found = GetProcAddress(module, name);
    static_assert(sizeof out == sizeof found, "a function pointer");
    std::memcpy(&out, &found, sizeof out);
}

// The lookup runs once, at the first call, and its result is kept for the life of the process. The
// library is not released here, so the pointers stay valid. If it can't be loaded, all four are
// null and ReadAdapters reports failure.
const IpHelper& Functions() {
    static const IpHelper helper = [] {
        IpHelper h;
        HMODULE module = static_cast<HMODULE>(pack::LoadSystemLibrary("iphlpapi.dll"));
        if (!module) return h;
        Find(module, "GetAdaptersAddresses", h.getAdapters);
        Find(module, "GetBestInterface", h.bestInterface);
        Find(module, "GetIpNetTable2", h.neighbours);
        Find(module, "FreeMibTable", h.freeTable);
        return h;
    }();
    return helper;
}

// Fills view.adapters and indexes in step: indexes[i] is the interface index of view.adapters[i].
// ReadNetwork relies on this to turn the route's index into a name, so an adapter must be added to
// both or to neither.
bool ReadAdapters(const IpHelper& ip, NetworkView& view, std::vector<DWORD>& indexes) {
    if (!ip.getAdapters) return false;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    std::vector<unsigned char> buffer(16 * 1024);
    ULONG size = static_cast<ULONG>(buffer.size());
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // On overflow the call writes the size it needs into size, and the next pass grows the buffer
    // to it. The list can grow between two calls, hence more than one retry; the limit of three
    // stops an endless chase.
    for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
        buffer.resize(size);
        rc = ip.getAdapters(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    // Having no addresses to list is a valid answer, not a failure: the view simply gets no
    // adapters.
    if (rc == ERROR_NO_DATA) return true;
    if (rc != NO_ERROR) return false;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
        if (a->IfType == kTypeLoopback) continue;
        NetworkAdapter adapter;
        adapter.name = a->FriendlyName ? win::ToCp949(a->FriendlyName) : std::string();
        adapter.kind = a->IfType == kTypeEthernet   ? AdapterKind::Wired
                       : a->IfType == kTypeWireless ? AdapterKind::Wireless
                                                    : AdapterKind::Other;
        adapter.linkUp = a->OperStatus == IfOperStatusUp;
        for (IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next) {
            if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
            AdapterAddress address;
            address.address = ntohl(reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr.s_addr);
            address.prefix = u->OnLinkPrefixLength;
            adapter.addresses.push_back(address);
        }
        view.adapters.push_back(adapter);
        indexes.push_back(a->IfIndex);
    }
    return true;
}

// The neighbour entry of the modem on the route's adapter; unknown without GetIpNetTable2.
Neighbour ReadNeighbour(const IpHelper& ip, uint32_t modem, DWORD index) {
    MIB_IPNET_TABLE2* table = nullptr;
    // The system allocates the table and only FreeMibTable may release it, so without that
    // function the table isn't requested at all.
    if (!ip.neighbours || !ip.freeTable || ip.neighbours(AF_INET, &table) != NO_ERROR || !table) return Neighbour::Unknown;
    Neighbour found = Neighbour::None;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IPNET_ROW2& row = table->Table[i];
        if (row.Address.si_family != AF_INET || ntohl(row.Address.Ipv4.sin_addr.s_addr) != modem) continue;
        // Index 0 means that no route adapter is known, and an entry on any interface then counts.
        // If several rows match, the last one decides.
        if (index != 0 && row.InterfaceIndex != index) continue;
        found = row.State == NlnsUnreachable || row.State == NlnsIncomplete ? Neighbour::Unresolved : Neighbour::Reachable;
    }
    ip.freeTable(table);
    return found;
}

// A TCP connection to the port, closed as soon as it is made.
TcpAnswer Probe(uint32_t modem, unsigned port, unsigned probeMs) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return TcpAnswer::Unknown;
    TcpAnswer answer = TcpAnswer::Unknown;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long nonBlocking = 1;
    // Non-blocking mode makes connect return at once, so that the select below, not the system's
    // own timeout, bounds the wait.
    if (s != INVALID_SOCKET && ioctlsocket(s, FIONBIO, &nonBlocking) == 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<u_short>(port));
        to.sin_addr.s_addr = htonl(modem);
        int error = 0;
        if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) {
                fd_set writable, failed;
                FD_ZERO(&writable);
                FD_ZERO(&failed);
                FD_SET(s, &writable);
                FD_SET(s, &failed);
                // Split into seconds and microseconds: 1500 ms gives 1 and 500000.
                timeval wait{static_cast<long>(probeMs / 1000), static_cast<long>(probeMs % 1000) * 1000};
                int ready = select(0, nullptr, &writable, &failed, &wait);
                // Stands unless select reports the socket ready, so a wait that runs out ends as
                // TimedOut.
                error = WSAETIMEDOUT;
                if (ready > 0 && FD_ISSET(s, &writable)) {
                    error = 0;
                } else if (ready > 0) {
                    // Winsock reports a failed connection attempt in the third set, and SO_ERROR
                    // then holds the reason, such as a refusal.
                    int length = sizeof error;
                    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) error = WSAEINVAL;
                }
            }
        }
        switch (error) {
        case 0: answer = TcpAnswer::Connected; break;
        case WSAECONNREFUSED: answer = TcpAnswer::Refused; break;
        case WSAETIMEDOUT: answer = TcpAnswer::TimedOut; break;
        case WSAEHOSTUNREACH:
        case WSAENETUNREACH: answer = TcpAnswer::Unreachable; break;
        default: break;
        }
    }
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    return answer;
}

}  // namespace

// Returns false only if the address can't be parsed or the adapters can't be read. A route, probe
// or neighbour that can't be determined still gives true, with that part of the view left unknown.
bool ReadNetwork(const std::string& modem, unsigned port, unsigned probeMs, NetworkView& view) {
    uint32_t address = 0;
    if (!ParseIpv4(modem, address)) return false;
    const IpHelper& ip = Functions();
    std::vector<DWORD> indexes;
    if (!ReadAdapters(ip, view, indexes)) return false;
    DWORD routeIndex = 0;
    if (ip.bestInterface) {
        // GetBestInterface takes the address in network byte order, while address is in host
        // order.
        DWORD rc = ip.bestInterface(htonl(address), &routeIndex);
        if (rc == NO_ERROR) {
            view.routeKnown = true;
            for (size_t i = 0; i < indexes.size(); ++i) {
                if (indexes[i] == routeIndex) view.routeAdapter = view.adapters[i].name;
            }
            // A route by an adapter left out above (loopback) is no adapter to judge.
            if (view.routeAdapter.empty()) view.routeKnown = false;
        } else if (rc == ERROR_HOST_UNREACHABLE || rc == ERROR_NETWORK_UNREACHABLE) {
            // No route is also a definite answer: routeKnown is true while routeAdapter stays
            // empty.
            view.routeKnown = true;
        }
    }
    if (probeMs > 0) view.tcp = Probe(address, port, probeMs);
    // After the probe, whose connection attempt asked the neighbour afresh.
    view.neighbour = ReadNeighbour(ip, address, view.routeAdapter.empty() ? 0 : routeIndex);
    return true;
}

}  // namespace sys
}  // namespace korv
