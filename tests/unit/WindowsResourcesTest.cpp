// The Windows executable's resources and drawing rules, checked where no Wine is needed.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "../../ui/win32/IconPlacement.h"
#include "Messages.h"
#include "System.h"

namespace korv {
namespace {

// The STRINGTABLE entries of a resource script: symbol -> text (UTF-8, escapes undone).
std::map<std::string, std::string> StringTable(const std::string& path) {
    // A path that cannot be opened gives an empty table, since the first getline fails. The size
    // check in the test below then reports it.
    std::ifstream in(path);
    std::map<std::string, std::string> entries;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "STRINGTABLE") inside = true;
        if (!inside || first == "STRINGTABLE" || first == "BEGIN") continue;
        // Reading stops at the first END after STRINGTABLE, so later blocks of the script never
        // add entries.
        if (first == "END") break;
        size_t open = line.find('"');
        // The search runs from the right so that doubled quotes inside the text do not end it
        // early. Lines with fewer than two quotes are skipped, which means a symbol and its text
        // must share one line.
        size_t close = line.rfind('"');
        if (open == std::string::npos || close <= open) continue;
        std::string text;
        for (size_t i = open + 1; i < close; ++i) {
            if (line[i] == '\\' && i + 1 < close) {
                char c = line[++i];
                // Backslash and n become a newline; any other escaped character stands for itself,
                // so two backslashes give one.
                text += c == 'n' ? '\n' : c;
            } else if (line[i] == '"' && i + 1 < close && line[i + 1] == '"') {
                // A doubled quote is the script's way to write one quote, so the second is stepped
                // over.
                text += line[++i];
            } else {
                text += line[i];
            }
        }
        entries[first] = text;
    }
    return entries;
}

TEST(WindowsResources, StringTableHoldsTheCataloguesTexts) {
    const std::map<std::string, int> ids = {
        {"IDS_UPDATING", IDS_UPDATING},           {"IDS_EXTRACT_FAILED", IDS_EXTRACT_FAILED},
        {"IDS_WRONG_MODEL", IDS_WRONG_MODEL},     {"IDS_MODEM_UNREACHABLE", IDS_MODEM_UNREACHABLE},
        {"IDS_PC_NETWORK_ERROR", IDS_PC_NETWORK_ERROR}, {"IDS_FILE_NOT_FOUND", IDS_FILE_NOT_FOUND},
        {"IDS_NO_MODEM_VERSION", IDS_NO_MODEM_VERSION}, {"IDS_NOT_UPDATABLE", IDS_NOT_UPDATABLE},
        {"IDS_UPDATE_DONE", IDS_UPDATE_DONE},     {"IDS_CHANGE_FAILED", IDS_CHANGE_FAILED},
        {"IDS_NETWORK_SETUP", IDS_NETWORK_SETUP}, {"IDS_CONNECTING", IDS_CONNECTING},
    };
    std::map<std::string, std::string> table = StringTable(KORV_MESSAGES_DIR "/Messages.rc");
    // With equal sizes, finding each symbol below also proves that the script holds no extra
    // entry.
    ASSERT_EQ(table.size(), ids.size());
    for (const auto& [symbol, id] : ids) {
        ASSERT_TRUE(table.count(symbol)) << symbol;
        // The box shows the string table's text; the engine compares and traces its own.
        EXPECT_EQ(sys::Utf8ToCp949(table[symbol]), LoadMessage(id)) << symbol;
    }
}

TEST(WindowsResources, MinimisedIconIsCentredWithDivisionTowardZero) {
    struct Case {
        int client, icon, expected;
    };
    // The values fit (client - icon + 1) / 2. For client 0 and icon 32 that is -31 / 2, which is
    // -15 when cut toward zero, where rounding down would give -16.
    const Case cases[] = {{0, 32, -15}, {20, 32, -5}, {32, 32, 0}, {100, 32, 34}, {101, 32, 35}};
    for (const Case& c : cases) {
        win::IconOrigin at = win::CentreIcon(c.client, c.client, c.icon, c.icon);
        EXPECT_EQ(at.x, c.expected) << "client " << c.client;
        EXPECT_EQ(at.y, c.expected) << "client " << c.client;
    }
    // Unequal sides show that x and y each use their own extent: 169 / 2 is 84 and -21 / 2 is -10.
    win::IconOrigin wide = win::CentreIcon(200, 10, 32, 32);
    EXPECT_EQ(wide.x, 84);
    EXPECT_EQ(wide.y, -10);
}

}  // namespace
}  // namespace korv
