/*
 * Works out why the modem cannot be reached, or why its data does not arrive, from a view of the
 * PC's adapters, its route and the modem port's answer. FindNetworkCause drives it: it reads the
 * view, lets DecideCause pick one cause, probes the port only when the adapters explain nothing,
 * then traces the result and fills in the cause's paragraph. Addresses travel as 32-bit numbers
 * with the first octet in the top byte, so masks and comparisons are plain integer operations. The
 * last functions join such a paragraph to a message box text, split it off again, and recognise
 * FTP replies that point to a blocked data connection.
 */
#include "NetworkCause.h"

#include <array>
#include <utility>

#include "FtpPolicy.h"
#include "Messages.h"
#include "Platform.h"
#include "Trace.h"

namespace korv {

namespace {

// Each cause's paragraph, from the catalogue. {modem}, {network}, {pc}, {adapters},
// {adapter} and {port} are filled in from the view.
const std::array<std::pair<NetworkCause, const char*>, 7> kCauseTexts = {{
    {NetworkCause::NoLink, text::kCauseNoLink},
    {NetworkCause::NoAddress, text::kCauseNoAddress},
    {NetworkCause::AddressOfTheModem, text::kCauseAddressOfTheModem},
    {NetworkCause::OtherAdapter, text::kCauseOtherAdapter},
    {NetworkCause::ModemSilent, text::kCauseModemSilent},
    {NetworkCause::NoFtpService, text::kCauseNoFtpService},
    {NetworkCause::DataBlocked, text::kCauseDataBlocked},
}};


// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For 24: 1 << 8 is
// 0x100, less 1 is 0xFF, inverted is 0xFFFFFF00.
uint32_t Mask(unsigned prefix) { return prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1); }

bool Reaches(const AdapterAddress& a, uint32_t modem) {
    return a.prefix > 0 && a.prefix < 32 && a.address != modem && ((a.address ^ modem) & Mask(a.prefix)) == 0;
}

bool ReachesModem(const NetworkAdapter& adapter, uint32_t modem) {
    for (const AdapterAddress& a : adapter.addresses) {
        if (Reaches(a, modem)) return true;
    }
    return false;
}

// The address the technician is told to give the PC: the modem's /24, host 2 (3 when the
// modem itself is at 2).
uint32_t SuggestedPc(uint32_t modem) { return (modem & 0xFFFFFF00u) | ((modem & 0xFF) == 2 ? 3 : 2); }

}  // namespace

// The search resumes after the inserted value, so a value that contains the key is not expanded
// again without end. The key must not be empty, since an empty key is found at every position.
void FillField(std::string& text, const std::string& key, const std::string& value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
    }
}

namespace {

std::string AdapterList(const NetworkView& view) {
    std::string out;
    for (const NetworkAdapter& adapter : view.adapters) {
        for (const AdapterAddress& a : adapter.addresses) {
            out += (out.empty() ? "" : ", ") + adapter.name + " " + FormatIpv4(a.address) + "/" + std::to_string(a.prefix);
        }
    }
    return out.empty() ? text::kCauseNoAdapterAddress : out;
}

const char* KindName(AdapterKind kind) {
    return kind == AdapterKind::Wired ? "wired" : kind == AdapterKind::Wireless ? "wireless" : "other";
}

const char* NeighbourName(Neighbour n) {
    switch (n) {
    case Neighbour::None: return "none";
    case Neighbour::Unresolved: return "unresolved";
    case Neighbour::Reachable: return "reachable";
    default: return "unknown";
    }
}

const char* TcpName(TcpAnswer t) {
    switch (t) {
    case TcpAnswer::Refused: return "refused";
    case TcpAnswer::TimedOut: return "timed-out";
    case TcpAnswer::Unreachable: return "unreachable";
    case TcpAnswer::Connected: return "connected";
    default: return "unknown";
    }
}

// The view as the trace's "cause" event has it, for support staff.
void TraceCause(NetworkCause cause, const NetworkView& view, const std::string& server, bool viewRead) {
    std::string adapters;
    for (const NetworkAdapter& adapter : view.adapters) {
        std::string addresses;
        for (const AdapterAddress& a : adapter.addresses) {
            // The first address opens with a quote and later ones with a comma and a quote, so the
            // pieces join into valid JSON array elements.
            addresses += (addresses.empty() ? "\"" : ",\"") + FormatIpv4(a.address) + "/" + std::to_string(a.prefix) + "\"";
        }
        adapters += std::string(adapters.empty() ? "" : ",") + "{\"name\":" + trace::QuoteText(adapter.name) +
                    ",\"kind\":\"" + KindName(adapter.kind) + "\",\"link\":" + (adapter.linkUp ? "true" : "false") +
                    ",\"addresses\":[" + addresses + "]}";
    }
    std::string fields = "\"cause\":" + (cause == NetworkCause::None ? std::string("null") : "\"" + std::string(CauseName(cause)) + "\"") +
                         ",\"modem\":" + trace::Quote(server) + ",\"view\":" + (viewRead ? "true" : "false");
    // Without a view these fields are left out, so that default values are not mistaken for
    // something observed.
    if (viewRead) {
        fields += ",\"adapters\":[" + adapters + "],\"route\":" +
                  (view.routeKnown ? trace::QuoteText(view.routeAdapter) : std::string("null")) + ",\"neighbour\":\"" +
                  NeighbourName(view.neighbour) + "\",\"tcp\":\"" + TcpName(view.tcp) + "\"";
    }
    fields += std::string(",\"data_blocked\":") + (view.dataBlocked ? "true" : "false");
    trace::Write("cause", fields);
}

}  // namespace

bool ParseIpv4(const std::string& text, uint32_t& address) {
    uint32_t out = 0;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (i >= text.size() || text[i++] != '.')) return false;
        size_t start = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) value = value * 10 + unsigned(text[i++] - '0');
        if (i == start || value > 255) return false;
        out = (out << 8) | value;
    }
    // Catches leftovers: in "1.2.3.1000" the last part stops after three digits as 100, and the
    // remaining "0" is refused here.
    if (i != text.size()) return false;
    address = out;
    return true;
}

std::string FormatIpv4(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
           "." + std::to_string(a & 0xFF);
}

// The order of the tests is the rule: the first cause that fits is returned, so a later one is
// named only when the earlier ones are ruled out. Blocked data comes first and needs no adapters,
// which lets it be decided even from a view that could not be read.
NetworkCause DecideCause(const NetworkView& view, uint32_t modem) {
    if (view.dataBlocked) return NetworkCause::DataBlocked;
    // The modem is cabled: without a wired link nothing else can matter.
    bool wiredLink = false;
    for (const NetworkAdapter& adapter : view.adapters) wiredLink = wiredLink || (adapter.kind == AdapterKind::Wired && adapter.linkUp);
    if (!wiredLink) return NetworkCause::NoLink;
    bool reached = false, reachedWithLink = false;
    // The loop runs through all the adapters even after one reaches the modem, because a later one
    // may hold the modem's own address, and that takes precedence. The two flags tell an address
    // that is missing from one that is set on an adapter without a link.
    for (const NetworkAdapter& adapter : view.adapters) {
        for (const AdapterAddress& a : adapter.addresses) {
            if (a.address == modem) return NetworkCause::AddressOfTheModem;
        }
        if (ReachesModem(adapter, modem)) {
            reached = true;
            reachedWithLink = reachedWithLink || adapter.linkUp;
        }
    }
    if (!reached) return NetworkCause::NoAddress;
    // The modem's network is set only on adapters whose cable is out.
    if (!reachedWithLink) return NetworkCause::NoLink;
    if (view.routeKnown) {
        // Stays null when the route's adapter is unnamed or not in the view; the route is then not
        // blamed and the port's answer decides.
        const NetworkAdapter* route = nullptr;
        for (const NetworkAdapter& adapter : view.adapters) {
            if (!view.routeAdapter.empty() && adapter.name == view.routeAdapter) route = &adapter;
        }
        // The packets for the modem leave by an adapter that is not the cable to it.
        if (route && !(route->kind == AdapterKind::Wired && route->linkUp && ReachesModem(*route, modem))) {
            return NetworkCause::OtherAdapter;
        }
    }
    switch (view.tcp) {
    case TcpAnswer::Refused: return NetworkCause::NoFtpService;
    case TcpAnswer::TimedOut:
    case TcpAnswer::Unreachable: return NetworkCause::ModemSilent;
    default: break;
    }
    return NetworkCause::None;
}

// NothingListens in ModemCheck.cpp compares these names as strings, so each cause needs one of its
// own; the empty name stands for no cause.
const char* CauseName(NetworkCause cause) {
    switch (cause) {
    case NetworkCause::NoLink: return "no-link";
    case NetworkCause::NoAddress: return "no-address";
    case NetworkCause::AddressOfTheModem: return "address-of-the-modem";
    case NetworkCause::OtherAdapter: return "other-adapter";
    case NetworkCause::ModemSilent: return "modem-silent";
    case NetworkCause::NoFtpService: return "no-ftp-service";
    case NetworkCause::DataBlocked: return "data-blocked";
    default: return "";
    }
}

std::string CauseText(NetworkCause cause, const NetworkView& view, uint32_t modem, unsigned port) {
    std::string text;
    for (const auto& entry : kCauseTexts) {
        if (entry.first == cause) text = entry.second;
    }
    FillField(text, "{modem}", FormatIpv4(modem));
    FillField(text, "{network}", FormatIpv4(modem & 0xFFFFFF00u) + "/24");
    FillField(text, "{pc}", FormatIpv4(SuggestedPc(modem)));
    FillField(text, "{adapters}", AdapterList(view));
    FillField(text, "{adapter}", view.routeAdapter);
    FillField(text, "{port}", std::to_string(port));
    return text;
}

CauseFinding FindNetworkCause(IPlatform& platform, const std::string& server, bool dataBlocked) {
    CauseFinding finding;
    uint32_t modem = 0;
    unsigned port = 0;
    // A modem on this machine itself (the tests' and the demo's) has no cable to look at.
    if (!ParseIpv4(server, modem) || (modem >> 24) == 127 || !ResolveModemPort(platform, 0, port)) return finding;
    NetworkView view;
    bool read = platform.ReadNetwork(server, port, 0, view);
    // Set after the read, so that whatever ReadNetwork puts into the view cannot replace the
    // caller's finding.
    view.dataBlocked = dataBlocked;
    // An unread view must not be judged on its adapters: with none listed, DecideCause would
    // answer NoLink.
    if (read || dataBlocked) finding.cause = DecideCause(view, modem);
    // Only what the adapters cannot tell is asked of the modem's port.
    if (read && finding.cause == NetworkCause::None) {
        // A separate view keeps the first one intact for the trace and the text if the probe
        // fails. Its dataBlocked need not be set, since blocked data has already been decided
        // above.
        NetworkView probed;
        if (platform.ReadNetwork(server, port, kCauseProbeMs, probed)) {
            view = probed;
            finding.cause = DecideCause(view, modem);
        }
    }
    // Traced even when no cause was found; only the early return above leaves no event.
    TraceCause(finding.cause, view, server, read);
    if (finding.cause != NetworkCause::None) finding.text = CauseText(finding.cause, view, modem, port);
    return finding;
}

std::string WithCause(const std::string& boxText, const CauseFinding& finding) {
    return finding.text.empty() ? boxText : boxText + "\n\n" + finding.text;
}

// Gives back what WithCause appended, including the two line breaks in front. A box text that
// equals the message, or does not begin with it, gives an empty string.
std::string AddedToMessage(const std::string& boxText, int number) {
    const std::string& message = LoadMessage(number);
    if (message.empty() || boxText.size() <= message.size() || boxText.compare(0, message.size(), message) != 0) {
        return std::string();
    }
    return boxText.substr(message.size());
}

// For a cause the caller has already established: only the text is set in the finding. The name
// goes into the JSON unescaped, so it must hold no quotes or backslashes.
CauseFinding KnownCause(const char* name, const std::string& text) {
    trace::Write("cause", std::string("\"cause\":\"") + name + "\"");
    CauseFinding finding;
    finding.text = text;
    return finding;
}

// 425 is FTP's code for a data connection that cannot be opened, so it suffices alone. 421 closes
// the control connection for many reasons and counts only if its text mentions data: "421 Data
// timeout" does, "421 Idle timeout" does not.
bool DataNeverArrived(const std::string& reply) {
    if (reply.compare(0, 3, "425") == 0) return true;
    if (reply.compare(0, 3, "421") != 0) return false;
    std::string lower;
    // Lowers ASCII letters only, independent of the locale; the copy serves just the search below.
    for (char c : reply) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lower.find("data") != std::string::npos;
}

}  // namespace korv
