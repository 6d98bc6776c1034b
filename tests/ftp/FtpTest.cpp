// The Linux FTP component against the simulated modem on 127.0.0.1.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <thread>

#include "Interrupt.h"
#include "ModemSim.h"
#include "System.h"
#include "Trace.h"

namespace korv {
namespace {

using test::ModemSim;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

const char kPassword[] = "s3cret-Pw";
// A record with a CR LF and a lone CR: both must arrive as they were sent.
const std::string kRecord = "R041101 [KV5120M][V3\r12]\r\nline two\r\n";
constexpr uint64_t kKiB = 1024, kMiB = 1024 * kKiB;
const std::string kWordOperation = "\xC0\xDB\xBE\xF7";  // "작업"
const std::string kWordServer = "\xBC\xAD\xB9\xF6";     // "서버"
// Slack for a loaded machine on top of a time-out; nothing here measures speed.
constexpr long kMarginMs = 4000;

long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A loopback port with nothing listening on it.
unsigned ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// The data port changes from run to run.
std::vector<std::string> Normalised(std::vector<std::string> log) {
    static const std::regex port("^PORT 127,0,0,1,\\d+,\\d+$");
    for (auto& line : log) line = std::regex_replace(line, port, "PORT 127,0,0,1,*");
    return log;
}

long Count(const std::vector<std::string>& log, const std::string& prefix) {
    long n = 0;
    for (const auto& line : log) n += line.rfind(prefix, 0) == 0;
    return n;
}

class FtpComponent : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korv-ftp-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_tmp = tmpl;
        m_root = m_tmp + "/root";
        m_work = m_tmp + "/drive_c/KVtemp";
        for (const auto& dir : {m_root, m_root + "/doc", m_tmp + "/drive_c", m_work}) {
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        }
        setenv("KORV_DRIVE_C", (m_tmp + "/drive_c").c_str(), 1);
        setenv("KORV_MODEM_ADDRESS", "127.0.0.1", 1);
        setenv("KORV_CONNECT_TIMEOUT_MS", "5000", 1);
        setenv("KORV_IO_TIMEOUT_MS", "5000", 1);
        unsetenv("KORV_MODEM_PORT");
        sys::ClearStopRequest();

        m_image.reserve(1 << 20);
        for (size_t i = 0; m_image.size() < (1 << 20); ++i) {
            m_image += static_cast<char>((i * 7919) >> 3);
            if (i % 997 == 0) m_image += "\r\n\0\n"s;
        }
        ModemSim::WriteFile(m_root + "/revision.txt", kRecord);
        ModemSim::WriteFile(m_root + "/vxworks.z", m_image);
        ModemSim::WriteFile(m_root + "/config.reg.bak", "old");
    }
    void TearDown() override {
        sys::ClearStopRequest();
        m_sim.reset();
        sys::RemoveTree(m_tmp);
        for (const char* name : {"KORV_DRIVE_C", "KORV_MODEM_ADDRESS", "KORV_CONNECT_TIMEOUT_MS",
                                 "KORV_IO_TIMEOUT_MS", "KORV_MODEM_PORT"}) {
            unsetenv(name);
        }
    }

    void StartSim(const std::string& faults = "") {
        m_sim = std::make_unique<ModemSim>(m_tmp, kPassword, faults);
    }
    std::unique_ptr<IFtpConnection> Login(const std::string& password = kPassword) {
        m_session = sys::OpenInternetSession("KorvUpdate");
        return m_session->GetFtpConnection("127.0.0.1", "adsl", password, m_sim->Port());
    }
    std::string Work(const std::string& name) const { return m_work + "/" + name; }
    // An upload as the engine makes it: from the file held open once.
    static bool Put(IFtpConnection& ftp, const std::string& local, const std::string& remote) {
        std::unique_ptr<IByteStream> held = sys::OpenHeld(local);
        return held && ftp.PutFile(*held, remote, kFtpTransferBinary);
    }
    // What is in the work folder: a failed download must leave nothing behind.
    std::vector<std::string> WorkFiles() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(m_work.c_str())) {
            while (dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string m_tmp, m_root, m_work, m_image;
    std::unique_ptr<ModemSim> m_sim;
    std::unique_ptr<IInternetSession> m_session;
};

TEST_F(FtpComponent, WholeSessionRunsOnOneLoginInActiveMode) {
    StartSim();
    setenv("KORV_MODEM_PORT", std::to_string(m_sim->Port()).c_str(), 1);
    m_session = sys::OpenInternetSession("KorvUpdate");
    ASSERT_TRUE(m_session && m_session->IsOpen());
    auto ftp = m_session->GetFtpConnection("127.0.0.1", "adsl", kPassword, 0);
    ASSERT_TRUE(ftp);
    ModemSim::WriteFile(Work("homemain.hkv"), "home\r\npage\0"s);

    EXPECT_TRUE(ftp->GetFile("revision.txt", "C:\\KVtemp\\kv_re.tmp", false, kFileAttributeNormal,
                             kFtpTransferAscii));
    EXPECT_TRUE(ftp->GetFile("vxworks.z", "C:\\KVtemp\\vxworks.z", false, kFileAttributeNormal,
                             kFtpTransferBinary));
    EXPECT_TRUE(Put(*ftp, "c:\\KVtemp\\homemain.hkv", "\\doc\\homemain.hkv"));
    EXPECT_TRUE(ftp->Remove("config.reg.bak"));
    ftp->Close();
    ftp->Close();  // a second close does nothing
    m_session->Close();
    EXPECT_FALSE(m_session->IsOpen());

    // The record as sent, CRs and all; the image after it not altered by an ASCII mode
    // left over on the modem.
    EXPECT_EQ(ModemSim::ReadFile(Work("kv_re.tmp")), kRecord);
    EXPECT_TRUE(ModemSim::ReadFile(Work("vxworks.z")) == m_image);  // too big to print
    EXPECT_EQ(ModemSim::ReadFile(m_root + "/doc/homemain.hkv"), "home\r\npage\0"s);
    EXPECT_FALSE(std::ifstream(m_root + "/config.reg.bak").good());
    // Each transfer sends its own TYPE; libcurl adds one TYPE I before the first, and no SIZE.
    EXPECT_EQ(Normalised(m_sim->Log()),
              (std::vector<std::string>{
                  "USER adsl", "PASS ****", "PWD",
                  "PORT 127,0,0,1,*", "TYPE I", "TYPE A", "RETR revision.txt",
                  "PORT 127,0,0,1,*", "TYPE I", "RETR vxworks.z",
                  "PORT 127,0,0,1,*", "TYPE I", "STOR \\doc\\homemain.hkv",
                  "DELE config.reg.bak", "QUIT"}));
}

TEST_F(FtpComponent, RemoteNamesArriveByteForByte) {
    struct Case {
        std::string remote, stored;
    } cases[] = {
        {"\\doc\\homemain.hkv", "doc/homemain.hkv"},
        {"\\SERVER2.PEM", "SERVER2.PEM"},
        // The modem's disk ignores letter case: the upload lands on its revision.txt.
        {"REVISION.TXT", "revision.txt"},
        {"a b%41+#?.txt", "a b%41+#?.txt"},
    };
    StartSim();
    auto ftp = Login();
    for (const auto& c : cases) {
        ModemSim::WriteFile(Work("up"), "bytes of " + c.remote);
        EXPECT_TRUE(Put(*ftp, "C:\\KVtemp\\up", c.remote)) << c.remote;
        EXPECT_EQ(ModemSim::ReadFile(m_root + "/" + c.stored), "bytes of " + c.remote) << c.remote;
        EXPECT_EQ(m_sim->Log().back(), "STOR " + c.remote);
        EXPECT_TRUE(ftp->GetFile(c.remote, "C:\\KVtemp\\down", false, kFileAttributeNormal,
                                 kFtpTransferBinary)) << c.remote;
        EXPECT_EQ(m_sim->Log().back(), "RETR " + c.remote);
        EXPECT_TRUE(ftp->Remove(c.remote)) << c.remote;
        EXPECT_EQ(m_sim->Log().back(), "DELE " + c.remote);
    }
}

TEST_F(FtpComponent, LoginFailuresRaiseTheSystemsCodeAndText) {
    const std::string longReply = "530 " + std::string(300, 'x');
    struct Case {
        const char* name;
        const char* faults;  // nullptr: no modem listening at all
        std::string password, host;
        uint32_t code;
        std::string text;  // the whole text, or for our own texts its first word
    } cases[] = {
        {"wrong password", "", "wrong", "127.0.0.1", kErrorInternetExtendedError,
         "530 Login incorrect."},
        {"service refuses", R"({"rules":[{"cmd":"USER","reply":"421 Too many users."}]})",
         kPassword, "127.0.0.1", kErrorInternetExtendedError, "421 Too many users."},
        {"long reply", nullptr, kPassword, "127.0.0.1", kErrorInternetExtendedError,
         longReply.substr(0, 254)},
        {"nothing listening", nullptr, kPassword, "127.0.0.1", kErrorInternetCannotConnect,
         kWordServer},
        {"hangs up at login", R"({"rules":[{"cmd":"USER","action":"drop"}]})", kPassword,
         "127.0.0.1", 12030, kWordServer},
        {"never greets", R"({"greet":false})", kPassword, "127.0.0.1", kErrorInternetTimeout,
         kWordOperation},
        // Lines that continue the greeting never stretch the login's bound.
        {"greets without end", R"({"greet":"endless"})", kPassword, "127.0.0.1",
         kErrorInternetTimeout, kWordOperation},
        // The password echoed where the text is cut: hidden first, then cut, never half shown.
        {"password echoed at the cut", "", "", "127.0.0.1", kErrorInternetExtendedError,
         "530 " + std::string(243, 'x') + " ****"},
        {"login never answered", R"({"rules":[{"cmd":"PASS","delay":30}]})", kPassword,
         "127.0.0.1", kErrorInternetTimeout, kWordOperation},
        {"address that is no host", "", kPassword, "127.0.0.1/x?y", kErrorInternetNameNotResolved,
         kWordServer},
        {"address with a port", "", kPassword, "127.0.0.1:21", kErrorInternetNameNotResolved,
         kWordServer},
        {"password with a line break", "", "x\r\nDELE revision.txt", "127.0.0.1", 12014,
         "\xBB\xE7\xBF\xEB"},  // "사용"
    };
    setenv("KORV_CONNECT_TIMEOUT_MS", "1000", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string faults = c.faults ? c.faults : "";
        if (std::string(c.name) == "long reply") {
            faults = R"({"rules":[{"cmd":"PASS","reply":")" + longReply + R"("}]})";
        }
        std::string password = c.password;
        if (std::string(c.name) == "password echoed at the cut") {
            faults = R"({"rules":[{"cmd":"PASS","reply":"530 )" + std::string(243, 'x') + R"( {password}"}]})";
            password = kPassword;
        }
        unsigned port = ClosedPort();
        if (c.faults || !faults.empty() || std::string(c.name) == "wrong password") {
            StartSim(faults);
            port = m_sim->Port();
        }
        m_session = sys::OpenInternetSession("KorvUpdate");
        auto start = Clock::now();
        try {
            m_session->GetFtpConnection(c.host, "adsl", password, port);
            ADD_FAILURE() << "logged in";
        } catch (const InternetException& e) {
            EXPECT_EQ(e.m_dwError, c.code);
            std::string text = e.GetErrorMessage(255);
            EXPECT_LE(text.size(), 254u);
            if (c.code == kErrorInternetExtendedError) {
                EXPECT_EQ(text, c.text);
            } else {
                EXPECT_EQ(text.substr(0, 4), c.text) << text;
            }
        }
        EXPECT_LT(MsSince(start), 1000 + kMarginMs);
        if (m_sim) {
            EXPECT_LE(Count(m_sim->Log(), "USER"), 1);
        }
        m_sim.reset();
    }
}

TEST_F(FtpComponent, RefusedOperationsFailAndKeepTheConnection) {
    StartSim(R"({"rules":[{"cmd":"STOR","reply":"553 Could not create file."}]})");
    auto ftp = Login();
    ModemSim::WriteFile(Work("kv_re.tmp"), "old copy");
    ModemSim::WriteFile(Work("up"), "data");

    EXPECT_FALSE(ftp->GetFile("missing.txt", "C:\\KVtemp\\kv_re.tmp", false, kFileAttributeNormal,
                              kFtpTransferAscii));
    EXPECT_EQ(ftp->LastGetEnd(), GetEnd::Refused);
    EXPECT_EQ(ModemSim::ReadFile(Work("kv_re.tmp")), "old copy");
    EXPECT_FALSE(ftp->GetFile("revision.txt", "C:\\KVtemp\\kv_re.tmp", true, kFileAttributeNormal,
                              kFtpTransferAscii));
    EXPECT_EQ(ModemSim::ReadFile(Work("kv_re.tmp")), "old copy");
    EXPECT_FALSE(ftp->Remove("missing.txt"));
    // A line break in a name must not smuggle in a command of its own.
    EXPECT_FALSE(ftp->Remove("x\r\nDELE revision.txt"));
    EXPECT_FALSE(ftp->GetFile("x\r\nDELE revision.txt", "C:\\KVtemp\\x", false,
                              kFileAttributeNormal, kFtpTransferBinary));
    EXPECT_FALSE(Put(*ftp, "C:\\KVtemp\\up", "x\nDELE revision.txt"));
    EXPECT_TRUE(std::ifstream(m_root + "/revision.txt").good());
    EXPECT_FALSE(Put(*ftp, "C:\\KVtemp\\absent", "absent"));
    EXPECT_FALSE(Put(*ftp, "C:\\KVtemp\\up", "up"));
    EXPECT_FALSE(ftp->GetFile("revision.txt", "D:\\elsewhere", false, kFileAttributeNormal,
                              kFtpTransferAscii));
    EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"kv_re.tmp", "up"}));

    EXPECT_TRUE(ftp->GetFile("revision.txt", "C:\\KVtemp\\kv_re.tmp", false, kFileAttributeNormal,
                             kFtpTransferAscii));
    EXPECT_EQ(ftp->LastGetEnd(), GetEnd::Done);
    EXPECT_EQ(ModemSim::ReadFile(Work("kv_re.tmp")), kRecord);
    EXPECT_EQ(Count(m_sim->Log(), "USER"), 1);
    EXPECT_EQ(Count(m_sim->Log(), "STOR absent"), 0);
}

// Links planted in the work area: a download replaces the link instead of writing
// through it, an upload never sends what a link points to, and a linked folder is not entered.
TEST_F(FtpComponent, PlantedLinksAreNeverFollowed) {
    StartSim();
    auto ftp = Login();
    const std::string outside = m_tmp + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ModemSim::WriteFile(outside + "/secret", "outside");
    ASSERT_EQ(symlink((outside + "/secret").c_str(), Work("kv_re.tmp").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/secret").c_str(), Work("up").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), Work("SetFile").c_str()), 0);

    EXPECT_TRUE(ftp->GetFile("revision.txt", "C:\\KVtemp\\kv_re.tmp", false, kFileAttributeNormal,
                             kFtpTransferAscii));
    struct stat st;
    ASSERT_EQ(lstat(Work("kv_re.tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced by the download";
    EXPECT_FALSE(Put(*ftp, "C:\\KVtemp\\up", "up"));
    EXPECT_FALSE(ftp->GetFile("vxworks.z", "C:\\KVtemp\\SetFile\\vxworks.z", false,
                              kFileAttributeNormal, kFtpTransferBinary));
    EXPECT_FALSE(Put(*ftp, "C:\\KVtemp\\SetFile\\secret", "secret"));
    EXPECT_EQ(ModemSim::ReadFile(outside + "/secret"), "outside");
    EXPECT_FALSE(std::ifstream(outside + "/vxworks.z").good());
    EXPECT_EQ(Count(m_sim->Log(), "STOR"), 0);
}

TEST_F(FtpComponent, ModemThatFailsMidOperationEndsItWithinTheTimeoutAndForGood) {
    struct Case {
        const char* name;
        const char* faults;
        char op;  // g: get, p: put, r: remove
    } cases[] = {
        {"RETR dropped", R"({"rules":[{"cmd":"RETR","action":"drop","after_bytes":65536}]})", 'g'},
        {"RETR stalls", R"({"rules":[{"cmd":"RETR","action":"stall","after_bytes":65536}]})", 'g'},
        {"RETR never answered", R"({"rules":[{"cmd":"RETR","delay":30}]})", 'g'},
        {"STOR dropped", R"({"rules":[{"cmd":"STOR","action":"drop","after_bytes":65536}]})", 'p'},
        {"STOR stalls", R"({"rules":[{"cmd":"STOR","action":"stall","after_bytes":65536}]})", 'p'},
        {"DELE never answered", R"({"rules":[{"cmd":"DELE","delay":30}]})", 'r'},
        {"connection drops at PORT", R"({"rules":[{"cmd":"PORT","action":"drop"}]})", 'g'},
        {"RETR answered by an endless line", R"({"rules":[{"cmd":"RETR","action":"endless"}]})", 'g'},
        {"DELE answered by an endless line", R"({"rules":[{"cmd":"DELE","action":"endless"}]})", 'r'},
        // Lines that continue a reply never stretch its bound.
        {"RETR answered by endless continuation lines",
         R"({"rules":[{"cmd":"RETR","action":"endless_lines"}]})", 'g'},
    };
    setenv("KORV_IO_TIMEOUT_MS", "1000", 1);
    ModemSim::WriteFile(Work("image"), m_image);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartSim(c.faults);
        auto ftp = Login();
        auto start = Clock::now();
        bool ok = c.op == 'g'   ? ftp->GetFile("vxworks.z", "C:\\KVtemp\\vxworks.z", false,
                                               kFileAttributeNormal, kFtpTransferBinary)
                  : c.op == 'p' ? Put(*ftp, "C:\\KVtemp\\image", "vxworks.z")
                                : ftp->Remove("config.reg.bak");
        EXPECT_FALSE(ok);
        EXPECT_LT(MsSince(start), 1000 + kMarginMs);
        EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"image"}));
        if (c.op == 'g') {
            EXPECT_EQ(ftp->LastGetEnd(), GetEnd::Lost);
        }

        // The connection is gone: no silent second login.
        EXPECT_FALSE(ftp->GetFile("revision.txt", "C:\\KVtemp\\kv_re.tmp", false,
                                  kFileAttributeNormal, kFtpTransferAscii));
        EXPECT_FALSE(ftp->Remove("config.reg.bak"));
        start = Clock::now();
        ftp->Close();
        EXPECT_LT(MsSince(start), 1000 + kMarginMs);
        EXPECT_EQ(Count(m_sim->Log(), "USER"), 1);
        EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"image"}));
        m_sim.reset();
    }
}

// The speed floor counts the bytes of each whole window of the I/O time-out: a modem that
// sends 6 KiB every 7 s (878 bytes a second) in bursts meets any shorter look at its speed.
TEST_F(FtpComponent, TransferUnderTheSpeedFloorIsGivenUpWhateverItsRhythm) {
    setenv("KORV_IO_TIMEOUT_MS", "8000", 1);
    ModemSim::WriteFile(Work("image"), m_image);
    for (char op : {'g', 'p'}) {
        SCOPED_TRACE(op);
        StartSim(std::string(R"({"rules":[{"cmd":")") + (op == 'g' ? "RETR" : "STOR") +
                 R"(","action":"drip","drip_bytes":6144,"drip_every":7}]})");
        auto ftp = Login();
        auto start = Clock::now();
        bool ok = op == 'g' ? ftp->GetFile("vxworks.z", "C:\\KVtemp\\vxworks.z", false, kFileAttributeNormal,
                                           kFtpTransferBinary)
                            : Put(*ftp, "C:\\KVtemp\\image", "vxworks.z");
        EXPECT_FALSE(ok);
        // The first window holds two bursts; the second, one: it ends at 16 s.
        EXPECT_LT(MsSince(start), 16000 + kMarginMs);
        if (op == 'g') {
            EXPECT_EQ(ftp->LastGetEnd(), GetEnd::Lost);
        }
        ftp->Close();
        m_sim.reset();
    }
}

// A modem that takes part of an upload's data and then refuses it (its disk full) has
// answered: the connection goes on with the next operation, and the trace holds the
// refusal with its STOR, whether the file was all in flight at the refusal or was still
// being sent.
TEST_F(FtpComponent, UploadRefusedAfterItsDataKeepsTheConnection) {
    struct Case {
        const char* name;
        size_t imageBytes;
    };
    // Loopback buffers take a few MiB: a file much bigger is still being sent at the
    // refusal, and its data connection is reset under it.
    for (const Case& c : {Case{"1 MiB", 1 * kMiB}, Case{"16 MiB, reset while being sent", 16 * kMiB}}) {
        SCOPED_TRACE(c.name);
        StartSim(R"({"rules":[{"cmd":"STOR","arg":"vxworks.z","action":"refuse_data","after_bytes":65536}]})");
        std::string tracePath = m_tmp + "/trace-" + std::to_string(c.imageBytes) + ".jsonl";
        trace::Open(tracePath, [](const std::string& s) { return s; });
        std::string image = m_image;
        while (image.size() < c.imageBytes) image += m_image;
        ModemSim::WriteFile(Work("image"), image);
        ModemSim::WriteFile(Work("up"), "data");
        {
            auto ftp = Login();
            EXPECT_FALSE(Put(*ftp, "C:\\KVtemp\\image", "vxworks.z"));
            EXPECT_TRUE(Put(*ftp, "C:\\KVtemp\\up", "config.reg"));
            EXPECT_TRUE(ftp->GetFile("config.reg", "C:\\KVtemp\\back", false, kFileAttributeNormal,
                                     kFtpTransferBinary));
            ftp->Close();
        }
        trace::Close();
        EXPECT_EQ(ModemSim::ReadFile(Work("back")), "data");
        auto log = m_sim->Log();
        EXPECT_EQ(Count(log, "USER"), 1);
        EXPECT_EQ(Count(log, "QUIT"), 1);
        std::string text = ModemSim::ReadFile(tracePath);
        EXPECT_NE(text.find(R"({"ev":"ftp","sent":"STOR vxworks.z","reply":"451 Failure writing to local file."})"),
                  std::string::npos)
            << text;
        m_sim.reset();
    }
}

TEST_F(FtpComponent, ModemRestartedBetweenOperationsIsNotLoggedIntoAgain) {
    StartSim();
    auto ftp = Login();
    unsigned port = m_sim->Port();
    m_sim.reset();  // the modem goes away, and comes back on the same port
    m_sim = std::make_unique<ModemSim>(m_tmp, kPassword, "", port);

    EXPECT_FALSE(ftp->GetFile("revision.txt", "C:\\KVtemp\\kv_re.tmp", false,
                              kFileAttributeNormal, kFtpTransferAscii));
    ModemSim::WriteFile(Work("up"), "data");
    EXPECT_FALSE(Put(*ftp, "C:\\KVtemp\\up", "up"));
    EXPECT_FALSE(ftp->Remove("config.reg.bak"));
    ftp->Close();
    EXPECT_EQ(m_sim->Log(), std::vector<std::string>{});
    EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"up"}));
}

// After a long wait the modem is asked with NOOP whether the session is still there.
// Any answer but 421 keeps it; an ended one is given up for good, never logged into
// again behind the caller's back.
TEST_F(FtpComponent, SessionAliveTellsAnEndedSessionFromALiveOne) {
    struct Case {
        const char* name;
        const char* faults;
        double idleLimit;  // seconds, 0 for none
        bool alive;
    } cases[] = {
        {"live", "", 0, true},
        {"NOOP refused", R"({"rules":[{"cmd":"NOOP","reply":"502 Command not implemented."}]})", 0, true},
        {"idle limit passed: 421, then closed", "", 1, false},
        {"answered with 421", R"({"rules":[{"cmd":"NOOP","reply":"421 Timeout."}]})", 0, false},
        {"closed at NOOP", R"({"rules":[{"cmd":"NOOP","action":"drop"}]})", 0, false},
        {"silent at NOOP", R"({"rules":[{"cmd":"NOOP","action":"mute"}]})", 0, false},
    };
    setenv("KORV_IO_TIMEOUT_MS", "1000", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options;
        if (c.idleLimit > 0) options = {"--idle-timeout", std::to_string(c.idleLimit)};
        m_sim = std::make_unique<ModemSim>(m_tmp, kPassword, c.faults, 0, options);
        auto ftp = Login();
        if (c.idleLimit > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(c.idleLimit * 1000) + 1500));
        }
        auto start = Clock::now();
        EXPECT_EQ(ftp->SessionAlive(), c.alive);
        EXPECT_LT(MsSince(start), 1000 + kMarginMs);
        EXPECT_EQ(ftp->Remove("config.reg.bak"), c.alive);
        ftp->Close();
        std::vector<std::string> log = m_sim->Log();
        EXPECT_EQ(Count(log, "USER"), 1);
        EXPECT_EQ(Count(log, "DELE"), c.alive ? 1 : 0);
        if (c.alive) ModemSim::WriteFile(m_root + "/config.reg.bak", "old");
        m_sim.reset();
    }
}

TEST_F(FtpComponent, DownloadsEndPastTheirBoundAndLeaveNoFile) {
    struct Case {
        const char* name;
        uint64_t size;
        uint32_t type;
        uint64_t bound;
        bool ok;
    } cases[] = {
        {"record at the bound", 64 * kKiB, kFtpTransferAscii, 64 * kKiB, true},
        {"record one byte past the bound", 64 * kKiB + 1, kFtpTransferAscii, 64 * kKiB, false},
        {"record of 64 MiB", 64 * kMiB, kFtpTransferAscii, 64 * kKiB, false},
        {"read-back as long as the image", kMiB, kFtpTransferBinary, kMiB, true},
        {"read-back of 64 MiB", 64 * kMiB, kFtpTransferBinary, kMiB, false},
        {"empty file, no room", 0, kFtpTransferBinary, 0, true},
        {"one byte, no room", 1, kFtpTransferBinary, 0, false},
    };
    StartSim();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Text with line ends for the small files; the large ones are sparse, so nothing
        // fills the disk even if the bound were not kept (the download would then succeed).
        std::string bytes;
        if (c.size <= 4 * kMiB) {
            for (uint64_t i = 0; bytes.size() < c.size; ++i) bytes += "line\r\n\r"[i % 7];
            ModemSim::WriteFile(m_root + "/file", bytes);
        } else {
            ModemSim::WriteFile(m_root + "/file", "");
            ASSERT_EQ(truncate((m_root + "/file").c_str(), static_cast<off_t>(c.size)), 0);
        }
        ModemSim::WriteFile(Work("local"), "old copy");
        auto ftp = Login();
        auto start = Clock::now();
        EXPECT_EQ(ftp->GetFile("file", "C:\\KVtemp\\local", false, kFileAttributeNormal, c.type,
                               c.bound), c.ok);
        long elapsed = MsSince(start);
        EXPECT_EQ(WorkFiles(), std::vector<std::string>{"local"});
        if (c.ok) {
            EXPECT_TRUE(ModemSim::ReadFile(Work("local")) == bytes);
        } else {
            EXPECT_EQ(ModemSim::ReadFile(Work("local")), "old copy");
            EXPECT_EQ(ftp->LastGetEnd(), GetEnd::OverLimit);
            std::cout << "  " << c.name << ": refused after " << elapsed << " ms\n";
            // The rest of the file is still in flight: the connection is given up.
            EXPECT_FALSE(ftp->Remove("config.reg.bak"));
        }
        ftp->Close();
        EXPECT_EQ(Count(m_sim->Log(), "USER"), 1);
        EXPECT_EQ(Count(m_sim->Log(), "SIZE"), 0);
        m_sim.reset();
        StartSim();
    }
}

TEST_F(FtpComponent, DownloadNeedsNoSize) {
    StartSim(R"({"rules":[{"cmd":"SIZE","reply":"550 SIZE not allowed."}]})");
    auto ftp = Login();
    EXPECT_TRUE(ftp->GetFile("vxworks.z", "C:\\KVtemp\\vxworks.z", false, kFileAttributeNormal,
                             kFtpTransferBinary, m_image.size()));
    EXPECT_TRUE(ModemSim::ReadFile(Work("vxworks.z")) == m_image);
    EXPECT_EQ(Count(m_sim->Log(), "SIZE"), 0);
}

// A stop request (a signal in the utility) raised from another thread while the operation
// waits. The I/O time-out is a minute; the late replies come well before it, so an
// operation the request missed would succeed.
TEST_F(FtpComponent, StopRequestEndsTheOperationUnderWayAndTheConnection) {
    struct Case {
        const char* name;
        const char* faults;
        char op;  // g: get, p: put, r: remove
    } cases[] = {
        {"RETR answered late", R"({"rules":[{"cmd":"RETR","delay":20}]})", 'g'},
        {"TYPE answered late", R"({"rules":[{"cmd":"TYPE","delay":20}]})", 'p'},
        {"STOR answered late", R"({"rules":[{"cmd":"STOR","delay":20}]})", 'p'},
        {"DELE answered late", R"({"rules":[{"cmd":"DELE","delay":20}]})", 'r'},
        {"RETR data stalls", R"({"rules":[{"cmd":"RETR","action":"stall","after_bytes":65536}]})",
         'g'},
    };
    setenv("KORV_IO_TIMEOUT_MS", "60000", 1);
    ModemSim::WriteFile(Work("image"), m_image);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sys::ClearStopRequest();
        StartSim(c.faults);
        auto ftp = Login();
        std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sys::RequestStop();
        });
        auto start = Clock::now();
        bool ok = c.op == 'g'   ? ftp->GetFile("vxworks.z", "C:\\KVtemp\\vxworks.z", false,
                                               kFileAttributeNormal, kFtpTransferBinary)
                  : c.op == 'p' ? Put(*ftp, "C:\\KVtemp\\image", "vxworks.z")
                                : ftp->Remove("config.reg.bak");
        long elapsed = MsSince(start);
        stopper.join();
        EXPECT_FALSE(ok);
        std::cout << "  " << c.name << ": ended after " << elapsed << " ms\n";

        // Given up for good, not only while the request stands.
        sys::ClearStopRequest();
        EXPECT_FALSE(ftp->Remove("config.reg.bak"));
        ftp->Close();
        EXPECT_EQ(Count(m_sim->Log(), "USER"), 1);
        EXPECT_EQ(Count(m_sim->Log(), "DELE"), c.op == 'r');
        EXPECT_EQ(WorkFiles(), std::vector<std::string>{"image"});
        m_sim.reset();
    }
}

// A stop requested between operations: nothing more is sent, but the close still says
// QUIT so the modem frees its session.
TEST_F(FtpComponent, StopRequestBetweenOperationsSendsOnlyQuit) {
    StartSim();
    auto ftp = Login();
    ModemSim::WriteFile(Work("up"), "data");
    sys::RequestStop();
    EXPECT_FALSE(ftp->GetFile("revision.txt", "C:\\KVtemp\\kv_re.tmp", false,
                              kFileAttributeNormal, kFtpTransferAscii));
    EXPECT_FALSE(Put(*ftp, "C:\\KVtemp\\up", "up"));
    EXPECT_FALSE(ftp->Remove("config.reg.bak"));
    ftp->Close();
    EXPECT_EQ(m_sim->Log(), (std::vector<std::string>{"USER adsl", "PASS ****", "PWD", "QUIT"}));
    EXPECT_EQ(WorkFiles(), std::vector<std::string>{"up"});
}

TEST_F(FtpComponent, TraceShowsEveryCommandAndReplyButNoSecret) {
    StartSim();
    std::string tracePath = m_tmp + "/trace.jsonl";
    trace::Open(tracePath, [](const std::string& s) { return s; });
    {
        auto ftp = Login();
        EXPECT_TRUE(ftp->GetFile("revision.txt", "C:\\KVtemp\\kv_re.tmp", false,
                                 kFileAttributeNormal, kFtpTransferAscii));
        EXPECT_FALSE(ftp->Remove("missing.txt"));
        ftp->Close();
    }
    trace::Close();
    std::string text = ModemSim::ReadFile(tracePath);
    for (const char* line : {
             R"({"ev":"ftp","sent":"","reply":"220 KV5120M FTP server ready."})",
             R"({"ev":"ftp","sent":"USER ****","reply":"331 Username ok, send password."})",
             R"({"ev":"ftp","sent":"PASS ****","reply":"230 Login successful."})",
             R"({"ev":"ftp","sent":"RETR revision.txt","reply":)",
             R"({"ev":"ftp","sent":"DELE missing.txt","reply":"550 No such file or directory."})",
             R"({"ev":"ftp","sent":"QUIT","reply":"221 Goodbye."})"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    }
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find("adsl"), std::string::npos);
}

}  // namespace
}  // namespace korv
