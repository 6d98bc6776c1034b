// Why the modem could not be reached, from what the system knows of its own network: a
// technician must tell a PC in the wrong subnet from a cable out or a modem still booting.
// The platform gathers the view; what it means is decided here, once, for both builds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korv {

class IPlatform;

enum class AdapterKind { Wired, Wireless, Other };  // Other: a tunnel, a dummy, a dial-up link
enum class Neighbour { Unknown, None, Unresolved, Reachable };  // the modem's entry on the route's adapter
enum class TcpAnswer { Unknown, Refused, TimedOut, Unreachable, Connected };  // to the FTP port

struct AdapterAddress {
    uint32_t address = 0;  // IPv4, most significant byte first (192.168.1.2 is 0xC0A80102)
    unsigned prefix = 0;   // bits of its network
};

struct NetworkAdapter {
    std::string name;  // code page 949
    AdapterKind kind = AdapterKind::Other;
    bool linkUp = false;
    std::vector<AdapterAddress> addresses;
};

// The system's view of its network towards the modem. Loopback adapters are left out.
struct NetworkView {
    std::vector<NetworkAdapter> adapters;
    bool routeKnown = false;   // whether the system said how it reaches the modem
    std::string routeAdapter;  // the adapter the route leaves by; empty: no route at all
    Neighbour neighbour = Neighbour::Unknown;
    TcpAnswer tcp = TcpAnswer::Unknown;
    bool dataBlocked = false;  // the login worked, but the modem's data connections never arrived
};

enum class NetworkCause { None, NoLink, NoAddress, AddressOfTheModem, OtherAdapter, ModemSilent, NoFtpService, DataBlocked };

// "192.168.1.1" into 0xC0A80101; false for anything but four decimal numbers to 255.
bool ParseIpv4(const std::string& text, uint32_t& address);
std::string FormatIpv4(uint32_t address);

// The one cause the view shows for a modem at `modem`, or None when it shows none (or
// not yet: the answer to the FTP port decides the last two).
NetworkCause DecideCause(const NetworkView& view, uint32_t modem);

const char* CauseName(NetworkCause cause);  // "no-link", ... ("" for None)
// One paragraph in code page 949 naming the cause and what to do.
std::string CauseText(NetworkCause cause, const NetworkView& view, uint32_t modem, unsigned port);

// How long the look at the FTP port may wait for an answer.
constexpr unsigned kCauseProbeMs = 3000;

// For a failed login (`dataBlocked` false) or a transfer whose data connection never
// arrived: gathers the view of the modem at `server`, decides, writes the trace's
// "cause" event and returns what follows the box's text (an empty line and the cause's
// paragraph), or empty when no cause is found. A modem on loopback, an address that is
// not IPv4 or a port setting that is no port gets none, and nothing is contacted.
struct CauseFinding {
    NetworkCause cause = NetworkCause::None;
    std::string text;  // the paragraph, code page 949; empty for None
};
CauseFinding FindNetworkCause(IPlatform& platform, const std::string& server, bool dataBlocked);
// The box's text with the cause's paragraph after an empty line, when there is one.
std::string WithCause(const std::string& boxText, const CauseFinding& finding);
// What a numbered box's text adds after its catalogue message (the empty line and the
// cause's paragraph), for a view that draws the message itself from the string table;
// empty when the text is the message alone.
std::string AddedToMessage(const std::string& boxText, int number);

// A cause the utility knows from its own checks (a package's name or signature): writes
// the trace's "cause" event under `name` and returns the paragraph to follow the box.
CauseFinding KnownCause(const char* name, const std::string& text);
// Replaces every `key` ("{folder}") in a catalogue paragraph with `value`.
void FillField(std::string& text, const std::string& key, const std::string& value);

// Whether the modem's reply says its data connection never reached us: 425, or a 421 that
// names the data channel (a modem that gives up at PORT and closes the session).
bool DataNeverArrived(const std::string& reply);

}  // namespace korv
