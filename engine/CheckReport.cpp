/*
 * Turns a finished ModemReport into output: lines for a person at a terminal, or one JSON object
 * for a program. Both formatters go through the report in much the same order, from modem and
 * package to the compared files, and neither changes it. The text form passes the modem's and the
 * catalogue's strings through a filter that converts them and blanks control characters. The JSON
 * form shows the full strings and marks what is unknown as null.
 */
#include "CheckReport.h"

#include "ShortText.h"
#include "Trace.h"

namespace korv {

namespace {

// What the text report shows of the VAN version; the JSON object has all of it.
constexpr size_t kShownVersionBytes = 200;

// A text as a terminal may show it: control characters (an escape sequence would drive
// the terminal) and bytes that are no character become '?'. `cp949` is the modem's or
// the catalogue's, converted to UTF-8 here; otherwise the text is UTF-8 already.
class Shown {
public:
    explicit Shown(IPlatform& platform) : m_platform(platform) {}

    // Blanks bytes before the conversion, which cannot split a character: in code page 949 no half
    // of a double-byte character is below 0x20, 0x7F or 0xFF. The second pass in Utf8 catches
    // controls that show only after conversion. A line break becomes '?' too, so multi-line texts
    // go through Indented.
    std::string Modem(const std::string& cp949) const {
        std::string out = cp949;
        for (char& c : out) {
            unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7F || u == 0xFF) c = '?';
        }
        return Utf8(m_platform.ToUtf8(out));
    }

    static std::string Utf8(const std::string& utf8) {
        std::string out;
        for (size_t i = 0; i < utf8.size();) {
            size_t n = trace::Utf8SequenceLength(utf8, i);
            unsigned char u = static_cast<unsigned char>(utf8[i]);
            // C1 controls (U+0080 to U+009F) drive some terminals as well.
            bool control = n == 0 || u < 0x20 || u == 0x7F ||
                           (n == 2 && u == 0xC2 && static_cast<unsigned char>(utf8[i + 1]) < 0xA0);
            if (control) {
                out += '?';
                // A byte that starts no character has n == 0 and must still advance by one, or the
                // loop would never end. The bytes C2 85 (U+0085) give a single '?', while C2 A0 is
                // kept as it is.
                i += n ? n : 1;
            } else {
                out.append(utf8, i, n);
                i += n;
            }
        }
        return out;
    }

    // Each line of a multi-line text of the catalogue, indented, empty lines left out.
    std::string Indented(const std::string& cp949) const {
        std::string out;
        size_t start = 0;
        // With `<=`, an empty text takes one pass and yields nothing. "a\n\nb" has size 4: start
        // goes 0, 2, 3, then 5, which ends the loop, and the empty piece at 2 is dropped.
        while (start <= cp949.size()) {
            size_t end = cp949.find('\n', start);
            if (end == std::string::npos) end = cp949.size();
            std::string line = cp949.substr(start, end - start);
            if (line.find_first_not_of(' ') != std::string::npos) out += "  " + Modem(line) + "\n";
            start = end + 1;
        }
        return out;
    }

private:
    IPlatform& m_platform;
};

// These words are the JSON values of "state", so changing one changes what readers of the JSON
// must match. With no default case, a compiler can warn when FileState gains a value.
const char* StateName(FileState state) {
    switch (state) {
    case FileState::Same: return "same";
    case FileState::Differs: return "differs";
    case FileState::MissingOnModem: return "missing";
    case FileState::RefusedByModem: return "refused";
    case FileState::NotInPackage: return "not_in_package";
    }
    return "";
}

std::string FileLine(const FileComparison& file, const Shown& shown) {
    // When modemLonger is set, modemSize is not used and the package's size stands as the lower
    // bound: "package 5000 bytes, modem more than 5000 bytes".
    const std::string sizes = "package " + std::to_string(file.packageSize) + " bytes, modem " +
                              (file.modemLonger ? "more than " : "") +
                              std::to_string(file.modemLonger ? file.packageSize : file.modemSize) + " bytes";
    const std::string reply = file.reply.empty() ? "" : ": " + shown.Modem(file.reply);
    switch (file.state) {
    case FileState::Same:
        // Each state label is padded to 16 characters so that the remote names line up; a new
        // label must keep that width.
        return "same            " + file.remote + " (" + std::to_string(file.packageSize) + " bytes)";
    case FileState::Differs:
        return "differs         " + file.remote + " (" +
               (file.offsetKnown ? "first difference at byte " + std::to_string(file.firstDifference) + "; " : "") +
               sizes + ")";
    case FileState::MissingOnModem:
        return "missing         " + file.remote + " (not on the modem" + reply + ")";
    case FileState::RefusedByModem:
        return "refused         " + file.remote + " (refused by the modem" + reply + ")";
    case FileState::NotInPackage:
        return "not in package  " + file.remote + " (the modem's copy is not compared)";
    }
    return "";
}

// Unknown becomes null, so that it cannot be mistaken for a real 0, such as a difference at the
// first byte.
std::string Number(bool known, uint64_t value) { return known ? std::to_string(value) : "null"; }

}  // namespace

std::string FormatReport(const ModemReport& report, IPlatform& platform) {
    const Shown shown(platform);
    std::string out;
    if (report.withPackage) {
        out += "package: " + shown.Modem(report.packageName) + " (VAN company " + shown.Modem(report.vanName) + ", " +
               (report.isSigned ? "signed, key " + report.keyName : std::string("not signed")) + ")\n";
        // What the package check says is UTF-8: the package's own file names among it.
        for (const PackageFault& fault : report.faults) {
            out += "refused: " + Shown::Utf8(fault.file.empty() ? fault.reason : fault.file + ": " + fault.reason) +
                   "\n";
        }
    }
    if (report.withPackage && !report.faults.empty()) {
        // The modem was not asked.
    } else if (!report.loggedIn && !report.loginText.empty()) {
        // Without a login and without a login text, no modem line is written at all; the problem
        // line at the end can still tell why.
        out += "modem " + report.server + ": login failed\n" + shown.Indented(report.loginText);
    } else if (report.loggedIn) {
        out += "modem " + report.server + "\n";
        if (report.recordRead) {
            out += "revision: " + shown.Modem(report.revision) + "\n";
            out += "model: " + shown.Modem(report.model) + "\n";
            // Shortened before conversion, so the limit counts code page 949 bytes: 200 bytes of
            // Hangul are 100 characters, or 300 bytes in UTF-8.
            out += "VAN version: " + shown.Modem(ShortenText(report.vanVersion, kShownVersionBytes)) + "\n";
        }
        if (report.updatable) {
            out += "update: yes, the utility would update this modem\n";
        } else if (report.message != 0) {
            // Message 0 means there is none; if the modem is not updatable either, the update line
            // is left out.
            out += "update: no, the utility would show message " + std::to_string(report.message) + ":\n" +
                   shown.Indented(report.messageText);
        }
    }
    if (!report.cause.empty()) out += "cause: " + report.cause + "\n" + shown.Indented(report.causeText);
    for (const FileComparison& file : report.files) out += FileLine(file, shown) + "\n";
    // A problem takes the place of the result line, since an unfinished check has no verdict.
    // Otherwise the verdict follows exitStatus alone and is not worked out again from the file
    // lines.
    if (!report.problem.empty()) {
        out += "could not check: " + report.problem + "\n";
    } else if (report.withPackage) {
        out += report.exitStatus == 0 ? "result: the modem holds every file of the package exactly\n"
                                      : "result: the modem does not hold this package\n";
    }
    return out;
}

std::string FormatJson(const ModemReport& report, IPlatform& platform) {
    // Only for strings in code page 949. Those already in UTF-8, such as the problem, the cause
    // and the fault reasons, go straight to JsonString, as a second conversion would garble them.
    auto text = [&platform](const std::string& cp949) { return trace::JsonString(platform.ToUtf8(cp949)); };
    auto flag = [](bool value) { return value ? std::string("true") : std::string("false"); };
    std::string out = "{\"status\":" + std::to_string(report.exitStatus);
    out += ",\"problem\":" + (report.problem.empty() ? std::string("null") : trace::JsonString(report.problem));
    out += ",\"modem\":" + trace::JsonString(report.server);
    out += ",\"logged_in\":" + flag(report.loggedIn);
    out += ",\"login_text\":" + (report.loginText.empty() ? std::string("null") : text(report.loginText));
    out += ",\"record_read\":" + flag(report.recordRead);
    // The test is recordRead, not emptiness: a record that was read with an empty field gives "",
    // and null means no record was read.
    out += ",\"revision\":" + (report.recordRead ? text(report.revision) : "null");
    out += ",\"model\":" + (report.recordRead ? text(report.model) : "null");
    out += ",\"van_version\":" + (report.recordRead ? text(report.vanVersion) : "null");
    out += ",\"updatable\":" + flag(report.updatable);
    out += ",\"message\":" + (report.message ? std::to_string(report.message) : "null");
    out += ",\"message_text\":" + (report.message ? text(report.messageText) : "null");
    out += ",\"cause\":" + (report.cause.empty() ? std::string("null") : trace::JsonString(report.cause));
    out += ",\"cause_text\":" + (report.cause.empty() ? std::string("null") : text(report.causeText));
    if (report.withPackage) {
        out += ",\"package\":{\"file\":" + text(report.packageName) + ",\"van\":" + text(report.vanName) +
               ",\"signed\":" + flag(report.isSigned) +
               ",\"key\":" + (report.keyName.empty() ? "null" : trace::JsonString(report.keyName)) + ",\"refused\":[";
        for (size_t i = 0; i < report.faults.size(); ++i) {
            // The std::string is needed because two string literals cannot be joined with +. The
            // comma comes before every element but the first.
            out += std::string(i ? "," : "") + "{\"file\":" + trace::JsonString(report.faults[i].file) +
                   ",\"reason\":" + trace::JsonString(report.faults[i].reason) + "}";
        }
        out += "]}";
    } else {
        out += ",\"package\":null";
    }
    out += ",\"files\":[";
    for (size_t i = 0; i < report.files.size(); ++i) {
        const FileComparison& file = report.files[i];
        bool inPackage = file.state != FileState::NotInPackage;
        // Only these two states come with a modem size. A missing file thus has a package_size and
        // a null modem_size; a longer copy has a null modem_size with modem_longer true.
        bool read = file.state == FileState::Same || file.state == FileState::Differs;
        out += std::string(i ? "," : "") + "{\"file\":" + text(file.file) + ",\"remote\":" + text(file.remote) +
               ",\"state\":\"" + StateName(file.state) + "\",\"package_size\":" +
               Number(inPackage, file.packageSize) + ",\"modem_size\":" +
               Number(read && !file.modemLonger, file.modemSize) + ",\"modem_longer\":" + flag(file.modemLonger) +
               ",\"first_difference\":" + Number(file.offsetKnown, file.firstDifference) +
               ",\"reply\":" + (file.reply.empty() ? std::string("null") : text(file.reply)) + "}";
    }
    return out + "]}\n";
}

}  // namespace korv
