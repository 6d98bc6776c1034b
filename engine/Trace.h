// The diagnostic trace: one JSON object a line (UTF-8) for every thing the user sees
// or the modem is sent. Off unless opened; a trace that cannot be written is skipped.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "DialogView.h"

namespace korv {
namespace trace {

using ToUtf8 = std::function<std::string(const std::string&)>;

// An empty path leaves the trace off.
void Open(const std::string& path, ToUtf8 convert);
// Takes over a file opened for appending (a null file leaves the trace off).
void Open(std::FILE* file, ToUtf8 convert);
// Texts (code page 949) that never reach the trace: each occurrence shows as ****.
void SetSecrets(const std::vector<std::string>& cp949);
void Close();
bool IsOn();

// A JSON string of bytes that are UTF-8 already. Bytes that are not well-formed UTF-8
// (a surrogate, an overlong form, a lead byte F5-FF, a cut sequence) are escaped one by
// one as \u00XX, so what is written is always strict UTF-8.
std::string JsonString(const std::string& utf8);
// The same for the trace, with the secrets masked first.
std::string Quote(const std::string& utf8);
// Length of the well-formed UTF-8 sequence (RFC 3629) at s[i], or 0.
size_t Utf8SequenceLength(const std::string& s, size_t i);
// A JSON string of a code page 949 text.
std::string QuoteText(const std::string& cp949);
// Writes {"ev":"<event>",<fields>}; `fields` is JSON members without braces, or empty.
void Write(const char* event, const std::string& fields);

void Process(const std::string& path, const std::string& commandLine);
// What a package said about itself (UTF-8), such as why it could not unpack.
void ProcessOutput(const std::string& utf8);
void Ftp(const std::string& sent, const std::string& reply);
// Why the package may not be sent: the file concerned (UTF-8, may be empty) and the reason.
void Refused(const std::string& file, const std::string& reason);

}  // namespace trace

// Passes every call on to the real view and writes it to the trace.
class TracingView : public IDialogView {
public:
    explicit TracingView(IDialogView& inner) : m_inner(inner) {}
    void SetItemText(int id, const std::string& text) override;
    void ShowItem(int id, bool show) override;
    long SendItemMessage(int id, unsigned message, unsigned long wParam, long lParam) override;
    int ShowMessageBox(const std::string& text, unsigned type, int number) override;
    void DestroyWindow() override;
    void EndDialog(int result) override;

private:
    IDialogView& m_inner;
    int m_lower = 0, m_upper = 100, m_pos = 0, m_step = 10;
};

}  // namespace korv
