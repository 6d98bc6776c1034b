/*
 * Writes the trace file and wraps a dialog view so that what it is told to show is recorded on the
 * way. Text in code page 949 is converted to UTF-8, masked, then escaped as JSON, and Write adds
 * the finished members to the file as one line. The file, the converter and the secrets are shared
 * by all the functions here. Open has to come before SetSecrets, which uses the converter that
 * Open stores.
 */
#include "Trace.h"

#include <algorithm>
#include <cstdio>

#include "ShortText.h"
#include "resource.h"

namespace korv {
namespace trace {

namespace {
// Null while the trace is off; Write tests it, so callers need not ask IsOn first.
std::FILE* g_file = nullptr;
ToUtf8 g_convert;
std::vector<std::string> g_secrets;  // each in its code page 949 and its UTF-8 form

std::string Masked(const std::string& s) { return MaskSecrets(s, g_secrets); }

}  // namespace

size_t Utf8SequenceLength(const std::string& s, size_t i) {
    // A position past the end reads as 0, which is below every allowed second byte and is no
    // continuation byte, so a sequence cut short by the end of the string fails the tests below
    // without a bounds check of its own.
    auto byte = [&s](size_t at) { return at < s.size() ? static_cast<unsigned char>(s[at]) : 0u; };
    unsigned c = byte(i);
    if (c < 0x80) return i < s.size() ? 1 : 0;
    // The lead byte gives the length and the range of the byte after it, which rules out
    // overlong forms (C0, C1, E0 80-9F, F0 80-8F), surrogates (ED A0-BF) and code points
    // past U+10FFFF (F4 90-BF, F5-FF).
    size_t n = 0;
    unsigned low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // For example, ED A0 80 fails here because ED lowers the upper bound to 9F, while E0 A0 80
    // just meets its raised lower bound.
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    return n;
}

void Open(const std::string& path, ToUtf8 convert) {
    // A failed fopen gives null just as an empty path does, so either leaves the trace off.
    Open(path.empty() ? nullptr : std::fopen(path.c_str(), "a"), std::move(convert));
}

void Open(std::FILE* file, ToUtf8 convert) {
    // Closes a file left from an earlier Open, which would otherwise leak. The secrets are left
    // alone, so SetSecrets has to follow to rebuild their UTF-8 forms with the new converter.
    Close();
    g_file = file;
    g_convert = std::move(convert);
}

void SetSecrets(const std::vector<std::string>& cp949) {
    g_secrets.clear();
    for (const std::string& secret : cp949) {
        if (secret.empty()) continue;
        g_secrets.push_back(secret);
        if (g_convert) {
            std::string utf8 = g_convert(secret);
            // A plain ASCII secret is the same in both forms and is kept once.
            if (!utf8.empty() && utf8 != secret) g_secrets.push_back(utf8);
        }
    }
    // The longest first, so a secret inside another is never left half shown.
    std::sort(g_secrets.begin(), g_secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void Close() {
    if (g_file) std::fclose(g_file);
    g_file = nullptr;
}

bool IsOn() { return g_file != nullptr; }

// Masking comes before escaping: a secret holding a quote or a backslash would no longer match
// once JsonString had changed it.
std::string Quote(const std::string& text) { return JsonString(Masked(text)); }

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = Utf8SequenceLength(s, i);
        char esc[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || n == 0) {
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            n = 1;
        } else {
            out.append(s, i, n);
        }
        i += n ? n : 1;
    }
    return out + "\"";
}

std::string QuoteText(const std::string& cp949) {
    // Without a converter the bytes are taken as they are, and JsonString escapes those that are
    // not UTF-8.
    return Quote(g_convert ? g_convert(cp949) : cp949);
}

// Neither the event nor the fields are escaped here, so callers pass a plain event name and values
// already put through Quote, QuoteText or a number conversion.
void Write(const char* event, const std::string& fields) {
    if (!g_file) return;
    std::string line = std::string("{\"ev\":\"") + event + "\"" + (fields.empty() ? "" : ",") +
                       fields + "}\n";
    std::fwrite(line.data(), 1, line.size(), g_file);
    // Flushing after each line hands it to the system at once, so the lines before a crash are not
    // lost in the buffer.
    std::fflush(g_file);
}

void Process(const std::string& path, const std::string& commandLine) {
    Write("process", "\"path\":" + QuoteText(path) + ",\"cmdline\":" + QuoteText(commandLine));
}

void ProcessOutput(const std::string& utf8) { Write("process", "\"output\":" + Quote(utf8)); }

void Ftp(const std::string& sent, const std::string& reply) {
    Write("ftp", "\"sent\":" + Quote(sent) + ",\"reply\":" + Quote(reply));
}

void Refused(const std::string& file, const std::string& reason) {
    Write("refused", "\"file\":" + Quote(file) + ",\"reason\":" + Quote(reason));
}

}  // namespace trace

void TracingView::SetItemText(int id, const std::string& text) {
    if (id == IDC_STATUS) {
        trace::Write("status", "\"text\":" + trace::QuoteText(text));
    } else {
        trace::Write("field", "\"id\":" + std::to_string(id) + ",\"text\":" + trace::QuoteText(text));
    }
    m_inner.SetItemText(id, text);
}

void TracingView::ShowItem(int id, bool show) {
    trace::Write("show", "\"id\":" + std::to_string(id) + ",\"visible\":" + (show ? "true" : "false"));
    m_inner.ShowItem(id, show);
}

// Keeps its own copy of the bar's range, position and step, because a step message carries no
// position to trace. The message itself goes on unchanged.
long TracingView::SendItemMessage(int id, unsigned message, unsigned long wParam, long lParam) {
    const char* op = "other";
    long value = 0;
    switch (message) {
    case kPbmSetRange:
        // The range arrives packed, lower limit in the low word and upper in the high word:
        // 0x00640000 gives 0 and 100.
        m_lower = static_cast<short>(lParam & 0xFFFF);
        m_upper = static_cast<short>((lParam >> 16) & 0xFFFF);
        op = "range";
        value = m_upper;
        break;
    case kPbmSetPos:
        m_pos = static_cast<int>(wParam);
        op = "pos";
        value = m_pos;
        break;
    case kPbmSetStep:
        m_step = static_cast<int>(wParam);
        op = "step";
        value = m_step;
        break;
    case kPbmStepIt:
        // The bar wraps to its minimum when a step passes its maximum.
        m_pos += m_step;
        // The excess is carried over: with range 0 to 100, position 95 and step 10, 105 becomes 5.
        // Exactly 100 stays.
        if (m_pos > m_upper) m_pos = m_lower + (m_pos - m_upper);
        op = "stepit";
        value = m_pos;
        break;
    }
    trace::Write("progress", "\"id\":" + std::to_string(id) + ",\"op\":\"" + op +
                                 "\",\"value\":" + std::to_string(value));
    return m_inner.SendItemMessage(id, message, wParam, lParam);
}

int TracingView::ShowMessageBox(const std::string& text, unsigned type, int number) {
    // Traced before the call, so the box stands in the trace ahead of its answer; a number of 0 is
    // written as null.
    trace::Write("box", std::string("\"type\":\"") + (type & kMbOkCancel ? "okcancel" : "ok") +
                            "\",\"msg\":" + (number ? std::to_string(number) : "null") +
                            ",\"text\":" + trace::QuoteText(text));
    int answer = m_inner.ShowMessageBox(text, type, number);
    trace::Write("answer", std::string("\"button\":\"") + (answer == kIdOk ? "ok" : "cancel") + "\"");
    return answer;
}

void TracingView::DestroyWindow() { m_inner.DestroyWindow(); }

void TracingView::EndDialog(int result) {
    // The inner call comes first here, so whatever it causes to be traced stands before the "end"
    // line.
    m_inner.EndDialog(result);
    trace::Write("end", "\"result\":" + std::to_string(result));
}

}  // namespace korv
