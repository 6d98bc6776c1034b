// The Linux platform on a real temporary folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "CommandLine.h"
#include "DrivePath.h"
#include "FakeMachine.h"
#include "FirmwareUpdateDlg.h"
#include "System.h"

namespace korv {
namespace {

class PosixPlatform : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korv-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_tmp = tmpl;
        m_drive = m_tmp + "/drive_c";
        setenv("KORV_DRIVE_C", m_drive.c_str(), 1);
        ASSERT_EQ(getcwd(m_cwd, sizeof m_cwd), m_cwd);
        ASSERT_EQ(chdir(m_tmp.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(m_cwd), 0);
        sys::RemoveTree(m_tmp);
        unsetenv("KORV_DRIVE_C");
    }
    static bool IsFolder(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    static bool Exists(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    static void Write(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
        std::ofstream(path, std::ios::binary) << bytes;
        chmod(path.c_str(), mode);
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream got;
        got << in.rdbuf();
        return got.str();
    }
    // A real folder of ours that nobody else may write to.
    static bool IsPrivateFolder(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
               (st.st_mode & 022) == 0;
    }
    // Every name and file's bytes below a folder, links shown as links.
    static std::string Listing(const std::string& path) {
        std::string out;
        std::function<void(const std::string&, const std::string&)> walk =
            [&](const std::string& dir, const std::string& rel) {
                DIR* d = opendir(dir.c_str());
                if (!d) return;
                std::set<std::string> names;
                while (const dirent* e = readdir(d)) names.insert(e->d_name);
                closedir(d);
                for (const std::string& name : names) {
                    if (name == "." || name == "..") continue;
                    std::string full = dir + "/" + name;
                    struct stat st;
                    lstat(full.c_str(), &st);
                    out += rel + name;
                    if (S_ISLNK(st.st_mode)) {
                        out += " link\n";
                    } else if (S_ISDIR(st.st_mode)) {
                        out += "/\n";
                        walk(full, rel + name + "/");
                    } else {
                        out += " = " + Read(full) + "\n";
                    }
                }
            };
        walk(path, "");
        return out;
    }
    // The folder helpers run as the dialog runs them.
    int CreateFolderPath(const std::string& path) {
        fake::Log log;
        fake::View view(log);
        auto platform = CreatePlatform();
        CFirmwareUpdateDlg dlg(view, *platform, "KorvUpdate");
        return dlg.CreateFolderPath(path);
    }
    // What a run does to its work area before the package unpacks: the old one goes,
    // the work root and the package folder are made.
    void PrepareWorkArea(bool deleteFirst) {
        fake::Log log;
        fake::View view(log);
        auto platform = CreatePlatform();
        CFirmwareUpdateDlg dlg(view, *platform, "KorvUpdate");
        if (deleteFirst) dlg.DeleteFolderTree("C:\\KVtemp");
        dlg.CreateFolderPath("C:\\KVtemp");
        dlg.CreateFolderPath("C:\\KVtemp\\SetFile");
    }
    // Writes a file the way a download does: a temporary file in the folder reached
    // through the drive folder, renamed onto its name.
    static bool Download(const std::string& path, const std::string& bytes) {
        std::string leaf, temp;
        int folder = posix::OpenParentFolder(path, leaf);
        if (folder < 0) return false;
        int fd = posix::CreateTempFile(folder, leaf, temp);
        bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
        if (fd >= 0) close(fd);
        ok = ok && renameat(folder, temp.c_str(), folder, leaf.c_str()) == 0;
        close(folder);
        return ok;
    }

    std::string m_tmp, m_drive;
    char m_cwd[4096];
};

TEST_F(PosixPlatform, DrivePathsMapUnderTheDriveFolder) {
    EXPECT_EQ(posix::HostPath("C:\\KVtemp\\kv_re.tmp"), m_drive + "/KVtemp/kv_re.tmp");
    EXPECT_EQ(posix::HostPath("c:\\KVtemp\\SetFile\\vxworks.z"), m_drive + "/KVtemp/SetFile/vxworks.z");
    EXPECT_EQ(posix::HostPath("D:\\KVtemp"), "");
    EXPECT_EQ(posix::HostPath("sub\\file"), "sub/file");
    unsetenv("KORV_DRIVE_C");
    setenv("XDG_STATE_HOME", "/state", 1);
    EXPECT_EQ(posix::DriveRoot(), "/state/KorvUpdate/drive_c");
    unsetenv("XDG_STATE_HOME");
    setenv("HOME", "/home/tech", 1);
    EXPECT_EQ(posix::DriveRoot(), "/home/tech/.local/state/KorvUpdate/drive_c");
}

TEST_F(PosixPlatform, CreateFolderPathMakesEachFolderPrivately) {
    EXPECT_EQ(CreateFolderPath("C:\\KVtemp\\SetFile"), 1);
    EXPECT_TRUE(IsFolder(m_drive + "/KVtemp/SetFile"));
    struct stat st;
    ASSERT_EQ(stat(m_drive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((m_drive + "/KVtemp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Again, over existing folders with a file inside: nothing changes, and the folder was
    // not made now.
    Write(m_drive + "/KVtemp/SetFile/keep", "x");
    EXPECT_EQ(CreateFolderPath("C:\\KVtemp\\SetFile"), 0);
    EXPECT_TRUE(Exists(m_drive + "/KVtemp/SetFile/keep"));

    // A trailing backslash: every folder is made on the way, and the last making fails.
    EXPECT_EQ(CreateFolderPath("C:\\KVtemp\\a\\b\\"), 0);
    EXPECT_TRUE(IsFolder(m_drive + "/KVtemp/a/b"));
    EXPECT_EQ(CreateFolderPath("plain"), 1);  // no backslash: relative to the current folder
    EXPECT_TRUE(IsFolder(m_tmp + "/plain"));
    // A double-byte name: "가" is B0 A1 in code page 949.
    EXPECT_EQ(CreateFolderPath("C:\\KVtemp\\\xB0\xA1\\x"), 1);
    EXPECT_TRUE(IsFolder(m_drive + "/KVtemp/\xB0\xA1/x"));
}

TEST_F(PosixPlatform, CreateFolderPathOverAFileCreatesNothing) {
    ASSERT_TRUE(posix::EnsureDriveRoot());
    Write(m_drive + "/KVtemp", "a file");
    EXPECT_EQ(CreateFolderPath("C:\\KVtemp\\SetFile"), 0);
    EXPECT_FALSE(IsFolder(m_drive + "/KVtemp"));
    EXPECT_FALSE(sys::MakeFolder("D:\\KVtemp"));
}

TEST_F(PosixPlatform, RemoveTreeRemovesLinksWithoutFollowingThem) {
    std::string outside = m_tmp + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    Write(outside + "/precious", "keep me");
    ASSERT_TRUE(sys::MakeFolder("C:\\KVtemp"));
    ASSERT_TRUE(sys::MakeFolder("C:\\KVtemp\\SetFile"));
    Write(m_drive + "/KVtemp/SetFile/vxworks.z", "img");
    ASSERT_EQ(symlink(outside.c_str(), (m_drive + "/KVtemp/SetFile/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (m_drive + "/KVtemp/filelink").c_str()), 0);

    EXPECT_TRUE(sys::RemoveTree("C:\\KVtemp"));
    EXPECT_FALSE(Exists(m_drive + "/KVtemp"));
    EXPECT_TRUE(Exists(outside + "/precious"));
    EXPECT_TRUE(sys::RemoveTree("C:\\KVtemp"));  // nothing is left of a missing tree
    EXPECT_TRUE(sys::RemoveTree("C:\\KVtemp\\SetFile"));  // nor of one whose parent is missing
}

// A folder made under a umask that takes the owner's own rights is no folder of ours to
// work in: the making fails, and so does the engine's.
TEST_F(PosixPlatform, MadeFolderMustReadBackAsOurs) {
    ASSERT_TRUE(posix::EnsureDriveRoot());
    const mode_t old = umask(0277);
    const bool made = sys::MakeFolder("C:\\KVtemp");
    umask(old);
    EXPECT_FALSE(made);
    EXPECT_TRUE(sys::RemoveTree("C:\\KVtemp"));
    EXPECT_EQ(CreateFolderPath("C:\\KVtemp"), 1);
}

// The source an upload reads: the file's bytes when it was held, whatever is done to the
// file afterwards, from the start again at each rewind; never a link or anything but a file.
TEST_F(PosixPlatform, HeldFileKeepsItsBytes) {
    ASSERT_TRUE(sys::MakeFolder("C:\\KVtemp"));
    const std::string path = m_drive + "/KVtemp/config.reg";
    Write(path, "the proven bytes");
    std::unique_ptr<IByteStream> held = sys::OpenHeld("C:\\KVtemp\\CONFIG.REG");
    ASSERT_TRUE(held);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f << "THE CHANGED BYTES, LONGER";
    }
    auto readAll = [&] {
        std::string out(64, '\0');
        size_t got = 0;
        for (size_t n; (n = held->Read(&out[got], out.size() - got)) > 0;) got += n;
        out.resize(got);
        return out;
    };
    EXPECT_EQ(held->Length(), 16u);
    EXPECT_EQ(readAll(), "the proven bytes");
    ASSERT_TRUE(std::rename(path.c_str(), (path + ".gone").c_str()) == 0);
    Write(path, "a new file in its place");
    EXPECT_TRUE(held->Rewind());
    EXPECT_EQ(readAll(), "the proven bytes");

    ASSERT_EQ(symlink((path + ".gone").c_str(), (m_drive + "/KVtemp/link").c_str()), 0);
    EXPECT_FALSE(sys::OpenHeld("C:\\KVtemp\\link"));
    ASSERT_EQ(mkfifo((m_drive + "/KVtemp/fifo").c_str(), 0600), 0);
    EXPECT_FALSE(sys::OpenHeld("C:\\KVtemp\\fifo"));
    EXPECT_FALSE(sys::OpenHeld("C:\\KVtemp\\absent"));
}

TEST_F(PosixPlatform, FindFilesMatchesLikeWindows) {
    for (const char* name : {"NICE.EXE", "KorvUpdate.exe", "notes.txt", "a.exe.bak", "x.Exe"}) {
        Write(m_tmp + "/" + name, "");
    }
    std::vector<std::string> names;
    for (const FoundFile& f : sys::FindFiles("*.exe")) {
        names.push_back(f.name);
        EXPECT_EQ(f.path, m_tmp + "/" + f.name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"KorvUpdate.exe", "NICE.EXE", "x.Exe"}));
}

TEST_F(PosixPlatform, OpenReadGivesLengthAndBytes) {
    Write(m_tmp + "/f", "hello");
    auto stream = sys::OpenRead("f");
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->Length(), 5u);
    char buf[8];
    EXPECT_EQ(stream->Read(buf, sizeof buf), 5u);
    EXPECT_EQ(sys::OpenRead("missing"), nullptr);
    EXPECT_EQ(sys::OpenRead("."), nullptr);  // a folder is not a file
}

TEST(CommandLine, SplitsLikeAWindowsRuntime) {
    using V = std::vector<std::string>;
    const std::vector<std::pair<std::string, V>> table = {
        {" /Q /T:C:\\KVtemp\\SetFile\\ /C", {"", "/Q", "/T:C:\\KVtemp\\SetFile\\", "/C"}},
        {"prog a  b", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\x.exe\" \"a b\" c", {"C:\\Program Files\\x.exe", "a b", "c"}},
        {"p a\\\\\"b c\" d", {"p", "a\\b c", "d"}},
        {"p a\\\"b", {"p", "a\"b"}},
        {"p a\\\\b", {"p", "a\\\\b"}},
        {"p \"a\"\"b\"", {"p", "a\"b"}},
        {"p \"\"", {"p", ""}},
        {"", {""}},
    };
    for (const auto& [line, argv] : table) EXPECT_EQ(posix::SplitCommandLine(line), argv) << line;
}

TEST_F(PosixPlatform, RunAndWaitPassesTheCommandLineAndWaits) {
    std::string script = m_tmp + "/NICE.exe";
    Write(script, "#!/bin/sh\nsleep 0.2\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n",
          0755);
    uint32_t exitCode = 99;
    ASSERT_TRUE(sys::RunAndWait(script, " /Q /T:C:\\KVtemp\\SetFile\\ /C", exitCode));
    EXPECT_EQ(exitCode, 0u);
    std::ifstream in(m_tmp + "/args");
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "/Q\n/T:C:\\KVtemp\\SetFile\\\n/C\n");

    Write(m_tmp + "/plain.exe", "data", 0644);
    Write(m_tmp + "/fails.exe", "#!/bin/sh\nexit 3\n", 0755);
    ASSERT_TRUE(sys::RunAndWait(m_tmp + "/fails.exe", " /Q", exitCode));
    EXPECT_EQ(exitCode, 3u);

    Write(m_tmp + "/plain.exe", "data", 0644);
    EXPECT_FALSE(sys::RunAndWait(m_tmp + "/plain.exe", " /Q", exitCode));
    EXPECT_FALSE(sys::RunAndWait(m_tmp + "/missing.exe", " /Q", exitCode));
}

// Whatever was planted where the work area belongs, a run ends up with private folders
// of its own, writes only into them, and leaves the folder the plant pointed at alone.
TEST_F(PosixPlatform, PlantedWorkFoldersAreNeverUsed) {
    const std::string outside = m_tmp + "/outside";
    const std::string kv = m_drive + "/KVtemp";
    struct Row {
        const char* what;
        bool needsRoot;
        std::function<void()> plant;
    };
    const std::vector<Row> rows = {
        {"KVtemp links to a folder holding a SetFile", false,
         [&] { ASSERT_EQ(symlink(outside.c_str(), kv.c_str()), 0); }},
        {"SetFile links outside", false,
         [&] {
             ASSERT_EQ(mkdir(kv.c_str(), 0700), 0);
             ASSERT_EQ(symlink((outside + "/SetFile").c_str(), (kv + "/SetFile").c_str()), 0);
         }},
        {"KVtemp writable by everyone", false,
         [&] {
             ASSERT_EQ(mkdir(kv.c_str(), 0700), 0);
             ASSERT_EQ(chmod(kv.c_str(), 0777), 0);
             Write(kv + "/kv_re.tmp", "planted");
         }},
        {"SetFile writable by the group", false,
         [&] {
             ASSERT_EQ(mkdir(kv.c_str(), 0700), 0);
             ASSERT_EQ(mkdir((kv + "/SetFile").c_str(), 0700), 0);
             ASSERT_EQ(chmod((kv + "/SetFile").c_str(), 0770), 0);
             Write(kv + "/SetFile/vxworks.z", "stale image");
         }},
        {"KVtemp of another user", true,
         [&] {
             ASSERT_EQ(mkdir(kv.c_str(), 0700), 0);
             Write(kv + "/kv_re.tmp", "planted");
             ASSERT_EQ(chown(kv.c_str(), 65534, 65534), 0);
         }},
    };
    for (const Row& row : rows) {
        if (row.needsRoot && geteuid() != 0) continue;  // only root can plant another owner's
        // Without the deletion first too: a plant the deletion could not remove.
        for (bool deleteFirst : {true, false}) {
            SCOPED_TRACE(std::string(row.what) + (deleteFirst ? "" : ", not deleted first"));
            sys::RemoveTree(outside);
            sys::RemoveTree("C:\\KVtemp");
            ASSERT_TRUE(posix::EnsureDriveRoot());
            ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
            ASSERT_EQ(mkdir((outside + "/SetFile").c_str(), 0700), 0);
            Write(outside + "/SetFile/keep", "outside");
            const std::string before = Listing(outside);
            row.plant();

            PrepareWorkArea(deleteFirst);
            EXPECT_TRUE(IsPrivateFolder(kv));
            EXPECT_TRUE(IsPrivateFolder(kv + "/SetFile"));
            EXPECT_EQ(Listing(kv), "SetFile/\n");  // nothing planted is left
            EXPECT_TRUE(Download("C:\\KVtemp\\SetFile\\vxworks.z", "image"));
            EXPECT_EQ(Read(kv + "/SetFile/vxworks.z"), "image");
            EXPECT_EQ(Listing(outside), before);
        }
    }
}

// The drive folder is the user's own choice: one that is not trusted is refused, never
// replaced or emptied. Links above it are the user's setting and are followed.
TEST_F(PosixPlatform, AnUntrustedDriveFolderIsRefusedAndKept) {
    const std::string real = m_tmp + "/real";
    struct Row {
        const char* what;
        bool needsRoot;
        std::string drive;
        std::function<void()> plant;
        bool usable;
    };
    const std::vector<Row> rows = {
        {"the drive folder is a link", false, m_tmp + "/drive_link",
         [&] { ASSERT_EQ(symlink(real.c_str(), (m_tmp + "/drive_link").c_str()), 0); }, false},
        {"the drive folder is a link, named with a slash", false, m_tmp + "/drive_link/",
         [&] { ASSERT_EQ(symlink(real.c_str(), (m_tmp + "/drive_link").c_str()), 0); }, false},
        {"the drive folder is writable by everyone", false, real,
         [&] { ASSERT_EQ(chmod(real.c_str(), 0777), 0); }, false},
        {"the drive folder belongs to another user", true, real,
         [&] { ASSERT_EQ(chown(real.c_str(), 65534, 65534), 0); }, false},
        {"a link above the drive folder", false, m_tmp + "/via/drive_c",
         [&] { ASSERT_EQ(symlink(real.c_str(), (m_tmp + "/via").c_str()), 0); }, true},
    };
    for (const Row& row : rows) {
        if (row.needsRoot && geteuid() != 0) continue;
        SCOPED_TRACE(row.what);
        sys::RemoveTree(real);
        unlink((m_tmp + "/drive_link").c_str());
        unlink((m_tmp + "/via").c_str());
        ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
        Write(real + "/mine", "the user's");
        row.plant();
        setenv("KORV_DRIVE_C", row.drive.c_str(), 1);

        const std::string before = Listing(real);
        PrepareWorkArea(true);
        EXPECT_EQ(posix::EnsureDriveRoot(), row.usable);
        EXPECT_EQ(Download("C:\\KVtemp\\kv_re.tmp", "record"), row.usable);
        if (row.usable) {
            EXPECT_TRUE(IsPrivateFolder(real + "/drive_c/KVtemp/SetFile"));
        } else {
            EXPECT_EQ(Listing(real), before);
        }
        EXPECT_TRUE(Exists(real + "/mine"));
    }
    setenv("KORV_DRIVE_C", m_drive.c_str(), 1);
}

// Reads go to the file the utility put there, never through a link planted in its place.
TEST_F(PosixPlatform, WorkFilesAreNeverReachedThroughLinks) {
    const std::string kv = m_drive + "/KVtemp";
    ASSERT_TRUE(sys::MakeFolder("C:\\KVtemp"));
    Write(m_tmp + "/secret", "not the record");
    ASSERT_EQ(symlink((m_tmp + "/secret").c_str(), (kv + "/kv_re.tmp").c_str()), 0);
    ASSERT_EQ(mkfifo((kv + "/fifo").c_str(), 0600), 0);
    Write(kv + "/plain", "ok");

    EXPECT_EQ(sys::OpenRead("C:\\KVtemp\\kv_re.tmp"), nullptr);
    EXPECT_EQ(sys::OpenRead("C:\\KVtemp\\fifo"), nullptr);  // and it does not hang
    EXPECT_NE(sys::OpenRead("C:\\KVtemp\\plain"), nullptr);
    EXPECT_EQ(sys::OpenRead("C:\\KVtemp\\..\\drive_c\\KVtemp\\plain"), nullptr);

    // A download replaces the planted link itself, not what it points at.
    EXPECT_TRUE(Download("C:\\KVtemp\\kv_re.tmp", "record"));
    EXPECT_EQ(Read(m_tmp + "/secret"), "not the record");
    auto stream = sys::OpenRead("C:\\KVtemp\\kv_re.tmp");
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->Length(), 6u);

    // Removing a file never reaches through a linked folder.
    ASSERT_EQ(symlink(m_tmp.c_str(), (kv + "/up").c_str()), 0);
    EXPECT_FALSE(sys::RemoveFile("C:\\KVtemp\\up\\secret"));
    EXPECT_TRUE(Exists(m_tmp + "/secret"));
}

// Under the drive folder a file is found as Windows finds it, letter case ignored, in
// every folder on the way; two names that differ only in letter case are never guessed.
TEST_F(PosixPlatform, DriveFilesAreFoundLetterCaseIgnoredButNeverGuessed) {
    ASSERT_TRUE(sys::MakeFolder("C:\\KVtemp"));
    ASSERT_TRUE(sys::MakeFolder("C:\\KVtemp\\SetFile"));
    const std::string set = m_drive + "/KVtemp/SetFile/";
    Write(set + "CONFIG.REG", "config");
    Write(set + "\xe1\xba\xa0.txt", "vietnamese");  // capital A with a dot below
    Write(set + "dll.reg", "one");
    Write(set + "DLL.REG", "two");
    Write(m_tmp + "/UPPER.TXT", "outside the drive");
    struct Case {
        const char* path;
        const char* bytes;  // null: not opened
    } cases[] = {
        {"c:\\KVtemp\\SetFile\\config.reg", "config"},
        {"C:\\kvtemp\\SETFILE\\Config.Reg", "config"},
        {"C:\\KVtemp\\SetFile\\\xe1\xba\xa1.TXT", "vietnamese"},
        {"C:\\KVtemp\\SetFile\\dll.reg", nullptr},  // ambiguous, even spelt exactly
        {"C:\\KVtemp\\SetFile\\Dll.Reg", nullptr},
        {"C:\\KVtemp\\SetFile\\missing.reg", nullptr},
        {"upper.txt", nullptr},  // a host path is taken as it is named
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::unique_ptr<IByteStream> stream = sys::OpenRead(c.path);
        ASSERT_EQ(stream != nullptr, c.bytes != nullptr);
        if (!stream) continue;
        std::string got(64, '\0');
        got.resize(stream->Read(&got[0], got.size()));
        EXPECT_EQ(got, c.bytes);
    }
    // Two folders of the same name for Windows on the way: neither is entered, and the
    // removal of the work folder takes both.
    ASSERT_EQ(mkdir((m_drive + "/kvtemp").c_str(), 0700), 0);
    EXPECT_EQ(sys::OpenRead("C:\\KVtemp\\SetFile\\config.reg"), nullptr);
    EXPECT_TRUE(sys::RemoveTree("C:\\KVtemp"));
    EXPECT_EQ(Listing(m_drive), "");
    // One left in another letter case is the work folder, as on Windows.
    ASSERT_EQ(mkdir((m_drive + "/KVTEMP").c_str(), 0700), 0);
    EXPECT_TRUE(sys::MakeFolder("C:\\KVtemp\\SetFile"));
    EXPECT_TRUE(IsFolder(m_drive + "/KVTEMP/SetFile"));
    EXPECT_TRUE(sys::RemoveTree("C:\\KVtemp"));
    EXPECT_EQ(Listing(m_drive), "");
}

// A folder swapped for a link to an outside folder while the deletion walks the tree:
// the link goes, the outside folder's files (named as the swapped folder's) stay.
const std::string* g_swapAt = nullptr;
std::function<void()> g_swap;
void SwapDuringWalk(const std::string& folder) {
    if (g_swapAt && folder == *g_swapAt && g_swap) {
        g_swap();
        g_swap = nullptr;
    }
}

TEST_F(PosixPlatform, RemoveTreeSurvivesAFolderSwappedForALink) {
    const std::string kv = m_drive + "/KVtemp";
    const std::string outside = m_tmp + "/outside";
    posix::SetRemoveWalkHook(SwapDuringWalk);
    // After the parent's names were read (the swap comes before the folder is opened),
    // and after the folder's own names were read (it is open, its files not yet removed).
    for (std::string at : {"KVtemp/a", "KVtemp/a/b"}) {
        SCOPED_TRACE(at);
        sys::RemoveTree(outside);
        sys::RemoveTree(m_tmp + "/moved");
        ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
        CreateFolderPath("C:\\KVtemp\\a\\b");
        ASSERT_TRUE(IsFolder(kv + "/a/b"));
        for (const char* name : {"f1", "f2", "f3"}) {
            Write(kv + "/a/b/" + name, "work");
            Write(outside + "/" + name, "precious");
        }
        const std::string before = Listing(outside);
        g_swapAt = &at;
        g_swap = [&] {
            ASSERT_EQ(rename((kv + "/a/b").c_str(), (m_tmp + "/moved").c_str()), 0);
            ASSERT_EQ(symlink(outside.c_str(), (kv + "/a/b").c_str()), 0);
        };

        sys::RemoveTree("C:\\KVtemp");
        EXPECT_FALSE(g_swap) << "the swap never ran";
        EXPECT_FALSE(Exists(kv));
        EXPECT_EQ(Listing(outside), before);
    }
    posix::SetRemoveWalkHook(nullptr);
    g_swapAt = nullptr;
}

// A found file is started by its own name in the folder searched; a backslash is part of
// that name. Drive-letter paths still map under the drive folder.
TEST_F(PosixPlatform, FoundNamesRunAsTheyAre) {
    const std::string pkg = m_tmp + "/pkg";
    ASSERT_EQ(mkdir(pkg.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((m_tmp + "/x").c_str(), 0700), 0);
    ASSERT_EQ(chdir(pkg.c_str()), 0);
    const std::string marker = "#!/bin/sh\necho ran > \"" + m_tmp + "/ran-$1\"\n";
    struct Row {
        std::string found;     // the name in the current folder
        std::string decoy;     // a script the name would reach if the backslash separated
        bool runs;
    };
    const std::vector<Row> rows = {
        {"..\\x\\NICE.exe", m_tmp + "/x/NICE.exe", false},
        {"a\\..\\..\\x\\NICE.exe", m_tmp + "/x/NICE.exe", false},
        {"sub\\NICE.exe", pkg + "/sub/NICE.exe", true},
    };
    ASSERT_EQ(mkdir((pkg + "/sub").c_str(), 0700), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.found);
        unlink((m_tmp + "/ran-decoy").c_str());
        unlink((m_tmp + "/ran-found").c_str());
        Write(pkg + "/" + row.found, row.runs ? marker : "", row.runs ? 0755 : 0644);
        Write(row.decoy, marker, 0755);

        std::vector<FoundFile> found = sys::FindFiles("*.exe");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].name, row.found);
        uint32_t exitCode = 99;
        bool started = sys::RunAndWait(found[0].path, row.runs ? " found" : " decoy", exitCode);
        EXPECT_EQ(started, row.runs);
        EXPECT_EQ(Exists(m_tmp + "/ran-found"), row.runs);
        EXPECT_FALSE(Exists(m_tmp + "/ran-decoy"));
        unlink((pkg + "/" + row.found).c_str());
    }

    ASSERT_TRUE(sys::MakeFolder("C:\\KVtemp"));
    Write(m_drive + "/KVtemp/run.exe", marker, 0755);
    uint32_t exitCode = 99;
    EXPECT_TRUE(sys::RunAndWait("c:\\KVtemp\\run.exe", " drive", exitCode));
    EXPECT_TRUE(Exists(m_tmp + "/ran-drive"));
}

// The package sees no terminal, none of the utility's descriptors and not the login.
TEST_F(PosixPlatform, ThePackageGetsNoTerminalDescriptorsOrLogin) {
    Write(m_tmp + "/probe.exe",
          "#!/bin/sh\n"
          "d=$(dirname \"$0\")\n"
          "echo 'printed on stdout'; echo 'printed on stderr' >&2\n"
          "std=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
          "echo \"$std\" > \"$d/std\"\n"
          "ls /proc/self/fd > \"$d/fds\"\n"  // ls's own: 0-2 and the folder it lists
          "env > \"$d/env\"\n",
          0755);
    setenv("KORV_FTP_USER", "tech", 1);
    setenv("KORV_FTP_PASSWORD", "secret", 1);
    setenv("KORV_MODEM_PORT", "2121", 1);
    // A descriptor left inheritable, as a trace file or a socket might be.
    int leak = open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 3);
    uint32_t exitCode = 99;
    bool started = sys::RunAndWait(m_tmp + "/probe.exe", " /Q", exitCode);
    close(leak);
    unsetenv("KORV_FTP_USER");
    unsetenv("KORV_FTP_PASSWORD");
    unsetenv("KORV_MODEM_PORT");
    ASSERT_TRUE(started);
    EXPECT_EQ(exitCode, 0u);

    EXPECT_EQ(Read(m_tmp + "/std"), "/dev/null\n/dev/null\n/dev/null\n");
    EXPECT_EQ(Read(m_tmp + "/fds"), "0\n1\n2\n3\n");
    std::string env = Read(m_tmp + "/env");
    EXPECT_EQ(env.find("KORV_FTP_"), std::string::npos) << env;
    EXPECT_NE(env.find("KORV_MODEM_PORT=2121\n"), std::string::npos);
}

}  // namespace
}  // namespace korv
