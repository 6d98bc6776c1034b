// Why the modem could not be reached, from the PC's view of its own network: one table of
// views and the cause each shows, then the boxes, korvcheck's report and the trace that
// carry it.
#include <gtest/gtest.h>

#include <cstdio>

#include "Fixture.h"
#include "ModemCheck.h"
#include "CheckReport.h"
#include "NetworkCause.h"
#include "Trace.h"

namespace korv {
namespace {

// A mistyped address in a table is reported with its text but does not stop the test: EXPECT_TRUE
// goes on and `a` is returned as it stands.
uint32_t Ip(const char* text) {
    uint32_t a = 0;
    EXPECT_TRUE(ParseIpv4(text, a)) << text;
    return a;
}

NetworkAdapter Adapter(const char* name, AdapterKind kind, bool link, std::vector<std::pair<const char*, unsigned>> addresses) {
    NetworkAdapter adapter;
    adapter.name = name;
    adapter.kind = kind;
    adapter.linkUp = link;
    for (const auto& [address, prefix] : addresses) adapter.addresses.push_back({Ip(address), prefix});
    return adapter;
}

const NetworkAdapter kCabled = Adapter("eth0", AdapterKind::Wired, true, {{"192.168.1.2", 24}});

// The defaults are a route by eth0, a neighbour that answers and a port not asked yet, so a case
// spells out just what differs. A null route means the route is unknown; an empty one means it is
// known but names no adapter. dataBlocked has no parameter: a test sets it on the view it gets
// back.
NetworkView View(std::vector<NetworkAdapter> adapters, const char* route = "eth0", TcpAnswer tcp = TcpAnswer::Unknown,
                 Neighbour neighbour = Neighbour::Reachable) {
    NetworkView view;
    view.adapters = std::move(adapters);
    view.routeKnown = route != nullptr;
    // The null is caught here because building a std::string from a null pointer is undefined.
    view.routeAdapter = route ? route : "";
    view.tcp = tcp;
    view.neighbour = neighbour;
    return view;
}

struct CauseCase {
    const char* what;
    NetworkView view;
    const char* modem;
    NetworkCause cause;
};

// The rows pin which fault wins as well as the faults themselves. With the modem's network on an
// unplugged eth0 and the route leaving by eth1, the cause is NoLink, not OtherAdapter.
TEST(NetworkCause, EachViewShowsItsOneCause) {
    // The port was reached, so dataBlocked alone must decide; the same view without the flag is
    // the row that expects None.
    NetworkView blocked = View({kCabled}, "eth0", TcpAnswer::Connected);
    blocked.dataBlocked = true;
    const std::vector<CauseCase> cases = {
        {"no adapter at all", View({}, nullptr), "192.168.1.1", NetworkCause::NoLink},
        {"the cable out", View({Adapter("eth0", AdapterKind::Wired, false, {{"192.168.1.2", 24}})}, nullptr),
         "192.168.1.1", NetworkCause::NoLink},
        {"only Wi-Fi has a link, in the modem's network",
         View({Adapter("eth0", AdapterKind::Wired, false, {}), Adapter("wlan0", AdapterKind::Wireless, true, {{"192.168.1.7", 24}})}, "wlan0"),
         "192.168.1.1", NetworkCause::NoLink},
        {"the modem's network on the adapter whose cable is out, another cabled elsewhere",
         View({Adapter("eth0", AdapterKind::Wired, false, {{"192.168.1.2", 24}}),
               Adapter("eth1", AdapterKind::Wired, true, {{"10.0.0.5", 8}})}, "eth1"),
         "192.168.1.1", NetworkCause::NoLink},
        {"the PC at 192.168.0.2", View({Adapter("eth0", AdapterKind::Wired, true, {{"192.168.0.2", 24}})}, "eth0"),
         "192.168.1.1", NetworkCause::NoAddress},
        {"a link but no address", View({Adapter("eth0", AdapterKind::Wired, true, {})}, ""), "192.168.1.1",
         NetworkCause::NoAddress},
        {"a /32 of the network reaches nothing", View({Adapter("eth0", AdapterKind::Wired, true, {{"192.168.1.2", 32}})}),
         "192.168.1.1", NetworkCause::NoAddress},
        {"the PC holds the modem's address", View({Adapter("eth0", AdapterKind::Wired, true, {{"192.168.1.1", 24}})}),
         "192.168.1.1", NetworkCause::AddressOfTheModem},
        {"the route leaves by Wi-Fi in the same network",
         View({kCabled, Adapter("wlan0", AdapterKind::Wireless, true, {{"192.168.1.9", 24}})}, "wlan0"), "192.168.1.1",
         NetworkCause::OtherAdapter},
        {"the route leaves by a dummy", View({kCabled, Adapter("dummy0", AdapterKind::Other, true, {{"192.168.1.3", 24}})}, "dummy0"),
         "192.168.1.1", NetworkCause::OtherAdapter},
        {"the route leaves by a gateway on another wired adapter",
         View({kCabled, Adapter("eth1", AdapterKind::Wired, true, {{"10.0.0.5", 8}})}, "eth1"), "192.168.1.1",
         NetworkCause::OtherAdapter},
        {"nobody answers ARP", View({kCabled}, "eth0", TcpAnswer::Unreachable, Neighbour::Unresolved), "192.168.1.1",
         NetworkCause::ModemSilent},
        {"the connection is never answered", View({kCabled}, "eth0", TcpAnswer::TimedOut), "192.168.1.1",
         NetworkCause::ModemSilent},
        {"port 21 refused", View({kCabled}, "eth0", TcpAnswer::Refused), "192.168.1.1", NetworkCause::NoFtpService},
        {"the login worked, data never came", blocked, "192.168.1.1", NetworkCause::DataBlocked},
        {"all is well: the cause lies elsewhere", View({kCabled}, "eth0", TcpAnswer::Connected), "192.168.1.1",
         NetworkCause::None},
        {"the port not yet asked", View({kCabled}), "192.168.1.1", NetworkCause::None},
        {"the route unknown", View({kCabled}, nullptr, TcpAnswer::Refused), "192.168.1.1", NetworkCause::NoFtpService},
        {"another configured modem: 10.1.2.1 from 192.168.1.2", View({kCabled}), "10.1.2.1", NetworkCause::NoAddress},
        {"another configured modem: 10.1.2.1 from 10.1.2.2/24",
         View({Adapter("eth0", AdapterKind::Wired, true, {{"10.1.2.2", 24}})}, "eth0", TcpAnswer::Refused), "10.1.2.1",
         NetworkCause::NoFtpService},
        {"a wider prefix reaches the modem", View({Adapter("eth0", AdapterKind::Wired, true, {{"192.168.0.2", 16}})}, "eth0",
         TcpAnswer::TimedOut), "192.168.1.1", NetworkCause::ModemSilent},
    };
    for (const CauseCase& c : cases) {
        // Comparing names makes a failure readable, and the std::string on one side makes it a
        // comparison of text, not of pointers.
        EXPECT_EQ(CauseName(DecideCause(c.view, Ip(c.modem))), std::string(CauseName(c.cause))) << c.what;
    }
}

TEST(NetworkCause, AddressesAreFourNumbersTo255) {
    uint32_t a = 0;
    EXPECT_TRUE(ParseIpv4("192.168.1.1", a));
    // The first number sits in the highest byte: 192, 168, 1 and 1 are C0, A8, 01 and 01.
    EXPECT_EQ(a, 0xC0A80101u);
    EXPECT_EQ(FormatIpv4(a), "192.168.1.1");
    // Each text breaks the form in its own way, such as a number too few, 256 over the limit, a
    // dot or blank after the end, or nothing between two dots.
    for (const char* bad : {"", "192.168.1", "192.168.1.256", "192.168.1.1.", "a.b.c.d", "1..2.3", "1.2.3.4 ", "1234.1.1.1"}) {
        EXPECT_FALSE(ParseIpv4(bad, a)) << bad;
    }
}

TEST(NetworkCause, TheParagraphNamesWhatThePcHoldsAndTheConfiguredNetwork) {
    NetworkView view = View({Adapter("eth0", AdapterKind::Wired, true, {{"172.16.0.9", 16}}),
                             Adapter("wlan0", AdapterKind::Wireless, true, {{"10.0.0.4", 8}})}, "wlan0");
    const std::string text = CauseText(NetworkCause::NoAddress, view, Ip("10.1.2.1"), 21);
    for (const char* part : {"10.1.2.0/24", "10.1.2.2", "eth0 172.16.0.9/16, wlan0 10.0.0.4/8"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    }
    // A brace left over would be a placeholder that was not filled in.
    EXPECT_EQ(text.find('{'), std::string::npos) << text;
    EXPECT_NE(CauseText(NetworkCause::OtherAdapter, view, Ip("10.1.2.1"), 21).find("(wlan0)"), std::string::npos);
    EXPECT_NE(CauseText(NetworkCause::NoFtpService, view, Ip("10.1.2.1"), 2121).find("2121"), std::string::npos);
    EXPECT_EQ(CauseText(NetworkCause::None, view, Ip("10.1.2.1"), 21), "");
}

// The reply code alone does not settle it: 421 counts when a data channel timed out but not for an
// idle timeout. A 426 is turned down because that connection was open before it broke.
TEST(NetworkCause, RepliesThatSayTheDataConnectionNeverCame) {
    for (const char* yes : {"425 Can't open data connection.", "421 Active data channel timed out."}) {
        EXPECT_TRUE(DataNeverArrived(yes)) << yes;
    }
    for (const char* no : {"", "421 Idle timeout.", "550 No such file.", "426 Connection closed; transfer aborted."}) {
        EXPECT_FALSE(DataNeverArrived(no)) << no;
    }
}

// Reads back the whole of a file that is still open for writing. C demands a flush or a change of
// position between writing and reading one stream, and rewind also moves from the end to the
// start.
std::string ReadAll(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    return text;
}

// The utility's box: the catalogue's text byte for byte, an empty line, the paragraph; the
// trace names the cause. Nothing is asked of the network for a modem on loopback or a
// port setting that is no port, and the port is asked only when the adapters tell nothing.
TEST(NetworkCause, TheBoxAndTheTraceCarryTheCause) {
    // Where the run fails: the login, or a data connection the modem says never came (the
    // record's, the image's upload, its read-back), or an upload refused for another reason.
    enum class Fault { Login, Record, Upload, ReadBack, UploadRefused };
    struct Case {
        const char* what;
        NetworkView network;
        std::map<std::string, std::string> settings;
        Fault fault;
        NetworkCause cause;
        // The exact list of ports asked, as address:port; an empty list demands that none was.
        std::vector<std::string> probes;
    };
    const std::vector<Case> cases = {
        {"PC in another subnet", View({Adapter("eth0", AdapterKind::Wired, true, {{"192.168.0.2", 24}})}), {}, Fault::Login,
         NetworkCause::NoAddress, {}},
        {"port 21 refused", View({kCabled}, "eth0", TcpAnswer::Refused), {}, Fault::Login, NetworkCause::NoFtpService,
         {"192.168.1.1:21"}},
        {"the configured address and port", View({Adapter("eth0", AdapterKind::Wired, true, {{"10.9.8.2", 24}})}, "eth0",
         TcpAnswer::TimedOut), {{"KORV_MODEM_ADDRESS", "10.9.8.7"}, {"KORV_MODEM_PORT", "2121"}}, Fault::Login,
         NetworkCause::ModemSilent, {"10.9.8.7:2121"}},
        {"a modem on loopback", View({}), {{"KORV_MODEM_ADDRESS", "127.0.0.1"}}, Fault::Login, NetworkCause::None, {}},
        {"a port setting that is no port", View({}), {{"KORV_MODEM_PORT", "70000"}}, Fault::Login, NetworkCause::None, {}},
        {"data never arrives", View({kCabled}), {}, Fault::Record, NetworkCause::DataBlocked, {}},
        {"the image's data connection never arrives", View({kCabled}), {}, Fault::Upload, NetworkCause::DataBlocked,
         {}},
        {"the read-back's data connection never arrives", View({kCabled}), {}, Fault::ReadBack,
         NetworkCause::DataBlocked, {}},
        {"an upload refused for want of room", View({kCabled}), {}, Fault::UploadRefused, NetworkCause::None, {}},
    };
    for (const Case& c : cases) {
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        trace::Open(file, [](const std::string& s) { return s; });
        UpdateRun run;
        run.machine.network = c.network;
        run.machine.settings = c.settings;
        // One reply serves three faults: the file it is set for, and whether a get or a put is
        // refused, decide which step fails.
        const std::string never = "425 Can't connect to specified address.";
        switch (c.fault) {
        case Fault::Login:
            run.machine.modem.loginError = InternetException(kErrorInternetCannotConnect, text::kWordServer);
            break;
        case Fault::Record: run.machine.modem.refuseGet["revision.txt"] = never; break;
        case Fault::Upload: run.machine.modem.refusePut["vxworks.z"] = never; break;
        case Fault::ReadBack: run.machine.modem.refuseGet["vxworks.z"] = never; break;
        case Fault::UploadRefused: run.machine.modem.refusePut["vxworks.z"] = "452 Insufficient storage."; break;
        }
        run.PressOk();
        // Read before closing, since a file from tmpfile is deleted once it is closed.
        const std::string traced = ReadAll(file);
        trace::Close();

        // After the record, the prompt comes first.
        const bool changing = c.fault != Fault::Login && c.fault != Fault::Record;
        // This must be an ASSERT, because boxes.back() below needs a box. Faults after the record
        // give two, the prompt and then the failure; a failed login or record gives the failure
        // alone.
        ASSERT_EQ(run.view.boxes.size(), changing ? 2u : 1u) << c.what;
        const std::string base = c.fault == Fault::Login    ? text::kLoginModemUnreachable
                                 : c.fault == Fault::Record ? LoadMessage(IDS_NO_MODEM_VERSION)
                                                            : LoadMessage(IDS_CHANGE_FAILED);
        const std::string& shown = run.view.boxes.back().text;
        if (c.cause == NetworkCause::None) {
            EXPECT_EQ(shown, base) << c.what;
            EXPECT_EQ(traced.find("\"cause\""), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(shown.substr(0, base.size() + 2), base + "\n\n") << c.what;
            // An empty paragraph would pass the check above, so something must also follow the
            // empty line.
            EXPECT_GT(shown.size(), base.size() + 2) << c.what;
            // A view that draws a numbered message from its string table adds the rest itself.
            const int number = run.view.boxes.back().number;
            if (number > 0) {
                // The added part keeps its two leading line breaks, so the table's text followed
                // by it gives the full box; a plain message yields nothing to add.
                EXPECT_EQ(AddedToMessage(shown, number), shown.substr(base.size())) << c.what;
                EXPECT_EQ(AddedToMessage(base, number), "") << c.what;
            }
            EXPECT_NE(traced.find("{\"ev\":\"cause\",\"cause\":\"" + std::string(CauseName(c.cause)) + "\""),
                      std::string::npos)
                << c.what << ": " << traced;
        }
        // The lists are compared whole, so one question too many fails just as one too few does.
        EXPECT_EQ(run.machine.probes, c.probes) << c.what;
    }
}

TEST(NetworkCause, KorvcheckReportsTheCause) {
    fake::Log log;
    fake::Platform machine(log);
    machine.MakeFolder("C:\\check");
    machine.modem.loginError = InternetException(kErrorInternetCannotConnect, text::kWordServer);
    machine.network = View({Adapter("eth0", AdapterKind::Wired, false, {{"192.168.1.2", 24}})}, nullptr);
    CheckRequest request;
    request.appName = "korvcheck";
    request.workFolder = "C:\\check";
    ModemReport report = CheckModem(machine, request);
    EXPECT_EQ(report.cause, "no-link");
    const std::string paragraph = CauseText(NetworkCause::NoLink, *machine.network, 0xC0A80101u, 21);
    EXPECT_NE(FormatReport(report, machine).find("cause: no-link\n"), std::string::npos);
    const std::string json = FormatJson(report, machine);
    EXPECT_NE(json.find(",\"cause\":\"no-link\",\"cause_text\":" + trace::Quote(paragraph)), std::string::npos) << json;

    // Without a view of the network there is nothing to judge by, though the login still fails:
    // the field is empty and the JSON holds null, not empty strings.
    machine.network.reset();
    report = CheckModem(machine, request);
    EXPECT_EQ(report.cause, "");
    EXPECT_NE(FormatJson(report, machine).find(",\"cause\":null,\"cause_text\":null"), std::string::npos);
}

}  // namespace
}  // namespace korv
