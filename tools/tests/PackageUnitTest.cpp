// The stub's command line and the names an archive may hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Archive.h"
#include "Switches.h"

namespace korv {
namespace pack {
namespace {

TEST(StubSwitches, ReadsTheRawCommandLines) {
    struct Case {
        const char* line;
        bool quiet, extractOnly;
        const char* folder;
    } cases[] = {
        // The utility's own line: no program name, a trailing backslash before the blank.
        {" /Q /T:C:\\KVtemp\\SetFile\\ /C", true, true, "C:\\KVtemp\\SetFile\\"},
        {"\"C:\\Pack\\NICE.exe\" /q /t:c:\\KVtemp\\SetFile /c", true, true, "c:\\KVtemp\\SetFile"},
        {"NICE.exe \"/T:C:\\My Files\\\"", false, false, "C:\\My Files\\"},
        {"NICE.exe\t/T:C:\\a   /Q  ", true, false, "C:\\a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Switches s;
        std::string error;
        ASSERT_TRUE(ParseSwitches(SplitRawCommandLine(c.line), &s, &error)) << error;
        EXPECT_EQ(s.quiet, c.quiet);
        EXPECT_EQ(s.extractOnly, c.extractOnly);
        EXPECT_EQ(s.folder, c.folder);
    }
}

TEST(StubSwitches, RefusesWhatItDoesNotKnow) {
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{}, "no target folder"},
        {{"/Q", "/C"}, "no target folder"},
        {{"/T:"}, "no target folder"},
        {{"/T:C:\\a", "/X"}, "unknown switch"},
        {{"/QC", "/T:C:\\a"}, "unknown switch"},
        {{"-Q", "/T:C:\\a"}, "unknown switch"},
        {{"/T:C:\\a", "/T:C:\\b"}, "two different target folders"},
    };
    for (const Case& c : cases) {
        Switches s;
        std::string error;
        EXPECT_FALSE(ParseSwitches(c.args, &s, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(ArchiveNames, AcceptsOnlyNamesThatStayInsideTheTarget) {
    const char* good[] = {"a", "sub/b.txt", "dir/", "sub/deeper/\xec\x9d\xb8\xec\xa6\x9d\xec\x84\x9c.der",
                          "a..b", ".hidden", "..a", "vxworks.z"};
    for (const char* name : good) EXPECT_EQ(CheckEntryName(name), "") << name;

    struct Case {
        std::string name;
        const char* reason;
    } bad[] = {
        {"", "empty name"},
        {"/etc/passwd", "absolute path"},
        {"C:evil", "drive"},
        {"c:\\evil", "drive"},
        {"..\\..\\evil", "backslash"},
        {"..", "climbs out"},
        {"../evil", "climbs out"},
        {"sub/../../evil", "climbs out"},
        {"sub/..", "climbs out"},
        {"...", "only of dots"},
        {"sub/. ./x", "only of dots"},
        {"./a", "only of dots"},
        {"a//b", "empty folder name"},
        {"a\x01", "control character"},
        {"bad\xff", "not UTF-8"},
        {"bad\xc0\xaf", "not UTF-8"},
        {"x/" + std::string(256, 'n'), "longer than 255"},
        {std::string(1025, 'n'), "longer than 1024"},
    };
    for (const Case& c : bad) {
        const std::string why = CheckEntryName(c.name);
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
}

TEST(ArchiveReader, RefusesWhatIsNoArchive) {
    const std::string samples[] = {"", "MZ", std::string(100, 'x'), std::string("PK\x05\x06", 4) + std::string(17, '\0')};
    for (const std::string& bytes : samples) {
        MemorySource source(bytes.data(), bytes.size());
        std::vector<Entry> entries;
        std::string error;
        EXPECT_FALSE(CheckArchive(source, &entries, &error));
        EXPECT_NE(error.find("no archive"), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace pack
}  // namespace korv
