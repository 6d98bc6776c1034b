// The stub's command line and the names a package may hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Archive.h"
#include "Switches.h"

namespace korv {
namespace pack {
namespace {

// Runs the splitter and the parser together, as the Windows stub does with its raw line. The
// folder must come back exactly as typed, in letter case and trailing backslash: "/T:C:\My Files\"
// in quotes keeps its last backslash, because a backslash does not escape the quote after it. A
// line that starts with a blank has an empty program name, so "/Q" is already its first switch.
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
        // An ASSERT, because the fields compared below mean nothing when parsing failed.
        ASSERT_TRUE(ParseSwitches(SplitRawCommandLine(c.line), &s, &error)) << error;
        EXPECT_EQ(s.quiet, c.quiet);
        EXPECT_EQ(s.extractOnly, c.extractOnly);
        EXPECT_EQ(s.folder, c.folder);
    }
}

// The arguments arrive already split here, so only the parser is tested. "/T:" with nothing after
// it counts as no folder, "/QC" shows that switches cannot be joined, and "-Q" that a dash does
// not replace the slash.
TEST(StubSwitches, RefusesWhatItDoesNotKnow) {
    struct Case {
        std::vector<std::string> args;
        // Only a part of the message is compared, so its other words may change freely.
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

// An empty answer from CheckEntryName means the name is accepted; otherwise it is the reason for
// the refusal. Many of the good names are near misses of a rule: "..a" only begins with dots,
// "COM0" and "com10" lie just outside COM1 to COM9, and "a.con" has the device name only as its
// extension.
TEST(ArchiveNames, AcceptsOnlyNamesThatStayInsideTheTarget) {
    const char* good[] = {"a", "sub/b.txt", "dir/", "sub/deeper/\xec\x9d\xb8\xec\xa6\x9d\xec\x84\x9c.der",
                          "a..b", ".hidden", "..a", "vxworks.z", "console.txt", "COM0", "com10", "LPT",
                          "auxiliary.cfg", "nul_", "a.con", "dir/.x", "a b"};
    for (const char* name : good) EXPECT_EQ(CheckEntryName(name), "") << name;

    // The rules hold for each folder in a name as well as for its last part: "web/Prn/page.hkv"
    // fails for its middle part. "Aux.tar.gz" fails because what stands before the first dot is a
    // device. "sub/.." is refused although it would lead back only to the target itself. The bytes
    // C0 AF are an overlong form of "/", which UTF-8 forbids. After "x/", 256 letters exceed the
    // limit for one part by one, and 1025 exceed that for the whole name by one.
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
        // Windows cannot create these, so no package may hold them.
        {"CON", "device"},
        {"con.txt", "device"},
        {"Aux.tar.gz", "device"},
        {"web/Prn/page.hkv", "device"},
        {"NUL /", "ending in a dot or a blank"},
        {"COM1", "device"},
        {"lpt9.log", "device"},
        {"CONOUT$", "device"},
        {"vxworks.", "ending in a dot or a blank"},
        {"dir./x", "ending in a dot or a blank"},
        {"name ", "ending in a dot or a blank"},
        {"a?b", "does not allow"},
        {"a*", "does not allow"},
        {"x<y>", "does not allow"},
        {"pipe|d", "does not allow"},
        {"\"q\"", "does not allow"},
    };
    for (const Case& c : bad) {
        const std::string why = CheckEntryName(c.name);
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
}

// Folders that a name merely implies count too: "Dir/x" and "dir/y" are different files but clash
// in their folder. Clashes between a file and a folder are tried in both orders, since either may
// come first in an archive. A folder may still be listed after a file inside it, as "sub" is after
// "sub/a".
TEST(ArchiveNames, NoTwoNamesAreTheSameForWindows) {
    struct Case {
        std::vector<std::pair<std::string, bool>> names;  // name, folder
        const char* reason;  // of the last name; empty when all are accepted
    } cases[] = {
        {{{"a", false}, {"b", false}, {"sub/a", false}, {"sub", true}, {"sub/c/d", false}}, ""},
        {{{"a.txt", false}, {"A.TXT", false}}, "only in letter case"},
        {{{"A", false}, {"a/b", false}}, "only in letter case"},
        {{{"a/b", false}, {"A", false}}, "only in letter case"},
        {{{"Dir/x", false}, {"dir/y", false}}, "only in letter case"},
        {{{"dir", true}, {"DIR", true}}, "only in letter case"},
        {{{"\xc3\x89t\xc3\xa9", false}, {"\xc3\xa9t\xc3\xa9", false}}, "only in letter case"},     // Latin-1
        {{{"\xd0\x9c\xd0\xb8\xd1\x80", false}, {"\xd0\xbc\xd0\xb8\xd1\x80", false}}, "only in letter case"},  // Cyrillic
        {{{"\xc5\x81", false}, {"\xc5\x82", false}}, "only in letter case"},  // Latin Extended-A
        {{{"\xe1\xba\xa1.txt", false}, {"\xe1\xba\xa0.txt", false}}, "only in letter case"},  // Vietnamese
        {{{"\xcf\x82", false}, {"\xce\xa3", false}}, "only in letter case"},  // final sigma, capital sigma
        {{{"\xe2\x84\xaa", false}, {"k", false}}, "only in letter case"},     // Kelvin sign
        {{{"x/y/\xe1\xbb\x87/z", false}, {"x/y/\xe1\xbb\x86/w", false}}, "only in letter case"},  // deep
        {{{"\xec\x9d\xb8", false}, {"\xec\x9d\xb9", false}}, ""},  // Hangul has no case
        {{{"\xc3\x9f", false}, {"ss", false}}, ""},  // one letter is never two
        {{{"a", false}, {"a", false}}, "appears twice"},
        {{{"a", true}, {"a", true}}, "appears twice"},
        {{{"a", false}, {"a/b", false}}, "also a folder"},
        {{{"a/b", false}, {"a", false}}, "also a folder"},
    };
    for (const Case& c : cases) {
        // A fresh table for each case, because Add remembers the names it was given.
        NameTable table;
        std::string why;
        for (size_t i = 0; i < c.names.size(); ++i) {
            why = table.Add(c.names[i].first, c.names[i].second);
            // Names before the last must be accepted, or the clash would have been found too early
            // and for another pair.
            if (i + 1 < c.names.size()) {
                ASSERT_EQ(why, "") << c.names[i].first;
            }
        }
        // Tests the first character: an empty reason means the last name must be accepted too.
        if (*c.reason) {
            EXPECT_NE(why.find(c.reason), std::string::npos) << c.names.back().first << ": " << why;
        } else {
            EXPECT_EQ(why, "");
        }
    }
}

TEST(ArchiveReader, RefusesWhatIsNoArchive) {
    // The last sample has the signature of a ZIP end record but is 4 + 17 = 21 bytes long, one
    // less than the smallest such record.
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
