#include "NetworkCause.h"

#include <array>
#include <utility>

#include "FtpPolicy.h"
#include "Platform.h"
#include "Trace.h"

namespace korv {

namespace {

// Each cause's paragraph, code page 949 (the UTF-8 text stands above it). {modem},
// {network}, {pc}, {adapters}, {adapter} and {port} are filled in from the view.
const std::array<std::pair<NetworkCause, const char*>, 7> kCauseTexts = {{
    // "원인: PC의 유선 랜카드에 링크가 없습니다(케이블이 빠졌거나 꺼진 랜카드). 랜 케이블을 PC의 랜 포트와 모뎀의 LAN 포트에 꽂고, 랜카드가 켜져 있는지 확인하십시오."
    {NetworkCause::NoLink, "\xBF\xF8\xC0\xCE: PC\xC0\xC7 \xC0\xAF\xBC\xB1 \xB7\xA3\xC4\xAB\xB5\xE5\xBF\xA1 \xB8\xB5\xC5\xA9\xB0\xA1 \xBE\xF8\xBD\xC0\xB4\xCF\xB4\xD9(\xC4\xC9\xC0\xCC\xBA\xED\xC0\xCC \xBA\xFC\xC1\xB3\xB0\xC5\xB3\xAA \xB2\xA8\xC1\xF8 \xB7\xA3\xC4\xAB\xB5\xE5). \xB7\xA3 \xC4\xC9\xC0\xCC\xBA\xED\xC0\xBB PC\xC0\xC7 \xB7\xA3 \xC6\xF7\xC6\xAE\xBF\xCD \xB8\xF0\xB5\xA9\xC0\xC7 LAN \xC6\xF7\xC6\xAE\xBF\xA1 \xB2\xC8\xB0\xED, \xB7\xA3\xC4\xAB\xB5\xE5\xB0\xA1 \xC4\xD1\xC1\xAE \xC0\xD6\xB4\xC2\xC1\xF6 \xC8\xAE\xC0\xCE\xC7\xCF\xBD\xCA\xBD\xC3\xBF\xC0."},
    // "원인: PC에 모뎀의 네트워크({network}) 주소가 없습니다. 지금 주소: {adapters}. 랜카드 주소를 {pc}, 서브넷 마스크를 255.255.255.0 으로 설정하십시오."
    {NetworkCause::NoAddress, "\xBF\xF8\xC0\xCE: PC\xBF\xA1 \xB8\xF0\xB5\xA9\xC0\xC7 \xB3\xD7\xC6\xAE\xBF\xF6\xC5\xA9({network}) \xC1\xD6\xBC\xD2\xB0\xA1 \xBE\xF8\xBD\xC0\xB4\xCF\xB4\xD9. \xC1\xF6\xB1\xDD \xC1\xD6\xBC\xD2: {adapters}. \xB7\xA3\xC4\xAB\xB5\xE5 \xC1\xD6\xBC\xD2\xB8\xA6 {pc}, \xBC\xAD\xBA\xEA\xB3\xDD \xB8\xB6\xBD\xBA\xC5\xA9\xB8\xA6 255.255.255.0 \xC0\xB8\xB7\xCE \xBC\xB3\xC1\xA4\xC7\xCF\xBD\xCA\xBD\xC3\xBF\xC0."},
    // "원인: PC의 랜카드 주소가 모뎀의 주소({modem})와 같습니다. 랜카드 주소를 {pc} 로 바꾸십시오."
    {NetworkCause::AddressOfTheModem, "\xBF\xF8\xC0\xCE: PC\xC0\xC7 \xB7\xA3\xC4\xAB\xB5\xE5 \xC1\xD6\xBC\xD2\xB0\xA1 \xB8\xF0\xB5\xA9\xC0\xC7 \xC1\xD6\xBC\xD2({modem})\xBF\xCD \xB0\xB0\xBD\xC0\xB4\xCF\xB4\xD9. \xB7\xA3\xC4\xAB\xB5\xE5 \xC1\xD6\xBC\xD2\xB8\xA6 {pc} \xB7\xCE \xB9\xD9\xB2\xD9\xBD\xCA\xBD\xC3\xBF\xC0."},
    // "원인: 모뎀({modem})으로 가는 길이 다른 어댑터({adapter})로 나갑니다. 무선 랜 같은 다른 어댑터를 끄거나 그 주소를 바꾸십시오."
    {NetworkCause::OtherAdapter, "\xBF\xF8\xC0\xCE: \xB8\xF0\xB5\xA9({modem})\xC0\xB8\xB7\xCE \xB0\xA1\xB4\xC2 \xB1\xE6\xC0\xCC \xB4\xD9\xB8\xA5 \xBE\xEE\xB4\xF0\xC5\xCD({adapter})\xB7\xCE \xB3\xAA\xB0\xA9\xB4\xCF\xB4\xD9. \xB9\xAB\xBC\xB1 \xB7\xA3 \xB0\xB0\xC0\xBA \xB4\xD9\xB8\xA5 \xBE\xEE\xB4\xF0\xC5\xCD\xB8\xA6 \xB2\xF4\xB0\xC5\xB3\xAA \xB1\xD7 \xC1\xD6\xBC\xD2\xB8\xA6 \xB9\xD9\xB2\xD9\xBD\xCA\xBD\xC3\xBF\xC0."},
    // "원인: {modem}에서 아무 응답이 없습니다. 모뎀이 꺼져 있거나 아직 켜지는 중이거나, 케이블이 모뎀의 ADSL 포트에 꽂혀 있습니다. 모뎀 전원과 LAN 포트를 확인하고 1분 뒤 다시 시도하십시오."
    {NetworkCause::ModemSilent, "\xBF\xF8\xC0\xCE: {modem}\xBF\xA1\xBC\xAD \xBE\xC6\xB9\xAB \xC0\xC0\xB4\xE4\xC0\xCC \xBE\xF8\xBD\xC0\xB4\xCF\xB4\xD9. \xB8\xF0\xB5\xA9\xC0\xCC \xB2\xA8\xC1\xAE \xC0\xD6\xB0\xC5\xB3\xAA \xBE\xC6\xC1\xF7 \xC4\xD1\xC1\xF6\xB4\xC2 \xC1\xDF\xC0\xCC\xB0\xC5\xB3\xAA, \xC4\xC9\xC0\xCC\xBA\xED\xC0\xCC \xB8\xF0\xB5\xA9\xC0\xC7 ADSL \xC6\xF7\xC6\xAE\xBF\xA1 \xB2\xC8\xC7\xF4 \xC0\xD6\xBD\xC0\xB4\xCF\xB4\xD9. \xB8\xF0\xB5\xA9 \xC0\xFC\xBF\xF8\xB0\xFA LAN \xC6\xF7\xC6\xAE\xB8\xA6 \xC8\xAE\xC0\xCE\xC7\xCF\xB0\xED 1\xBA\xD0 \xB5\xDA \xB4\xD9\xBD\xC3 \xBD\xC3\xB5\xB5\xC7\xCF\xBD\xCA\xBD\xC3\xBF\xC0."},
    // "원인: 모뎀은 응답하지만 FTP 서비스(포트 {port})가 연결을 거부합니다. 모뎀의 전원을 껐다가 다시 켜고 1분 뒤 다시 시도하십시오."
    {NetworkCause::NoFtpService, "\xBF\xF8\xC0\xCE: \xB8\xF0\xB5\xA9\xC0\xBA \xC0\xC0\xB4\xE4\xC7\xCF\xC1\xF6\xB8\xB8 FTP \xBC\xAD\xBA\xF1\xBD\xBA(\xC6\xF7\xC6\xAE {port})\xB0\xA1 \xBF\xAC\xB0\xE1\xC0\xBB \xB0\xC5\xBA\xCE\xC7\xD5\xB4\xCF\xB4\xD9. \xB8\xF0\xB5\xA9\xC0\xC7 \xC0\xFC\xBF\xF8\xC0\xBB \xB2\xB0\xB4\xD9\xB0\xA1 \xB4\xD9\xBD\xC3 \xC4\xD1\xB0\xED 1\xBA\xD0 \xB5\xDA \xB4\xD9\xBD\xC3 \xBD\xC3\xB5\xB5\xC7\xCF\xBD\xCA\xBD\xC3\xBF\xC0."},
    // "원인: 모뎀에 로그인은 되었지만 모뎀의 데이터 연결이 PC에 들어오지 못합니다(방화벽). PC의 방화벽이나 백신 프로그램에서 이 프로그램을 허용하거나 잠시 끄고 다시 시도하십시오."
    {NetworkCause::DataBlocked, "\xBF\xF8\xC0\xCE: \xB8\xF0\xB5\xA9\xBF\xA1 \xB7\xCE\xB1\xD7\xC0\xCE\xC0\xBA \xB5\xC7\xBE\xFA\xC1\xF6\xB8\xB8 \xB8\xF0\xB5\xA9\xC0\xC7 \xB5\xA5\xC0\xCC\xC5\xCD \xBF\xAC\xB0\xE1\xC0\xCC PC\xBF\xA1 \xB5\xE9\xBE\xEE\xBF\xC0\xC1\xF6 \xB8\xF8\xC7\xD5\xB4\xCF\xB4\xD9(\xB9\xE6\xC8\xAD\xBA\xAE). PC\xC0\xC7 \xB9\xE6\xC8\xAD\xBA\xAE\xC0\xCC\xB3\xAA \xB9\xE9\xBD\xC5 \xC7\xC1\xB7\xCE\xB1\xD7\xB7\xA5\xBF\xA1\xBC\xAD \xC0\xCC \xC7\xC1\xB7\xCE\xB1\xD7\xB7\xA5\xC0\xBB \xC7\xE3\xBF\xEB\xC7\xCF\xB0\xC5\xB3\xAA \xC0\xE1\xBD\xC3 \xB2\xF4\xB0\xED \xB4\xD9\xBD\xC3 \xBD\xC3\xB5\xB5\xC7\xCF\xBD\xCA\xBD\xC3\xBF\xC0."},
}};

const char kNone[] = "\xBE\xF8\xC0\xBD";  // "없음"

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

void Fill(std::string& text, const std::string& key, const std::string& value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
    }
}

std::string AdapterList(const NetworkView& view) {
    std::string out;
    for (const NetworkAdapter& adapter : view.adapters) {
        for (const AdapterAddress& a : adapter.addresses) {
            out += (out.empty() ? "" : ", ") + adapter.name + " " + FormatIpv4(a.address) + "/" + std::to_string(a.prefix);
        }
    }
    return out.empty() ? kNone : out;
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
            addresses += (addresses.empty() ? "\"" : ",\"") + FormatIpv4(a.address) + "/" + std::to_string(a.prefix) + "\"";
        }
        adapters += std::string(adapters.empty() ? "" : ",") + "{\"name\":" + trace::QuoteText(adapter.name) +
                    ",\"kind\":\"" + KindName(adapter.kind) + "\",\"link\":" + (adapter.linkUp ? "true" : "false") +
                    ",\"addresses\":[" + addresses + "]}";
    }
    std::string fields = "\"cause\":" + (cause == NetworkCause::None ? std::string("null") : "\"" + std::string(CauseName(cause)) + "\"") +
                         ",\"modem\":" + trace::Quote(server) + ",\"view\":" + (viewRead ? "true" : "false");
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
    if (i != text.size()) return false;
    address = out;
    return true;
}

std::string FormatIpv4(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
           "." + std::to_string(a & 0xFF);
}

NetworkCause DecideCause(const NetworkView& view, uint32_t modem) {
    if (view.dataBlocked) return NetworkCause::DataBlocked;
    // The modem is cabled: without a wired link nothing else can matter.
    bool wiredLink = false;
    for (const NetworkAdapter& adapter : view.adapters) wiredLink = wiredLink || (adapter.kind == AdapterKind::Wired && adapter.linkUp);
    if (!wiredLink) return NetworkCause::NoLink;
    bool reached = false, reachedWithLink = false;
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
    Fill(text, "{modem}", FormatIpv4(modem));
    Fill(text, "{network}", FormatIpv4(modem & 0xFFFFFF00u) + "/24");
    Fill(text, "{pc}", FormatIpv4(SuggestedPc(modem)));
    Fill(text, "{adapters}", AdapterList(view));
    Fill(text, "{adapter}", view.routeAdapter);
    Fill(text, "{port}", std::to_string(port));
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
    view.dataBlocked = dataBlocked;
    if (read || dataBlocked) finding.cause = DecideCause(view, modem);
    // Only what the adapters cannot tell is asked of the modem's port.
    if (read && finding.cause == NetworkCause::None) {
        NetworkView probed;
        if (platform.ReadNetwork(server, port, kCauseProbeMs, probed)) {
            view = probed;
            finding.cause = DecideCause(view, modem);
        }
    }
    TraceCause(finding.cause, view, server, read);
    if (finding.cause != NetworkCause::None) finding.text = CauseText(finding.cause, view, modem, port);
    return finding;
}

std::string WithCause(const std::string& boxText, const CauseFinding& finding) {
    return finding.text.empty() ? boxText : boxText + "\n\n" + finding.text;
}

bool DataNeverArrived(const std::string& reply) {
    if (reply.compare(0, 3, "425") == 0) return true;
    if (reply.compare(0, 3, "421") != 0) return false;
    std::string lower;
    for (char c : reply) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lower.find("data") != std::string::npos;
}

}  // namespace korv
