// The Linux platform on a real temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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
    // The folder helpers run as the dialog runs them.
    int CreateFolderPath(const std::string& path) {
        fake::Log log;
        fake::View view(log);
        auto platform = CreatePlatform();
        CFirmwareUpdateDlg dlg(view, *platform, "KorvUpdate");
        return dlg.CreateFolderPath(path);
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

    // Again, over existing folders with a file inside: nothing changes.
    Write(m_drive + "/KVtemp/SetFile/keep", "x");
    EXPECT_EQ(CreateFolderPath("C:\\KVtemp\\SetFile"), 1);
    EXPECT_TRUE(Exists(m_drive + "/KVtemp/SetFile/keep"));

    EXPECT_EQ(CreateFolderPath("C:\\KVtemp\\a\\b\\"), 1);  // trailing backslash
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
    EXPECT_EQ(CreateFolderPath("C:\\KVtemp\\SetFile"), 1);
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
    EXPECT_FALSE(sys::RemoveTree("C:\\KVtemp"));  // a missing tree is a quiet failure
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

}  // namespace
}  // namespace korv
