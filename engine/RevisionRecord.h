// The modem's revision record, read the way a text-mode stream reads it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "Platform.h"

namespace korv {

constexpr int kEof = -1;

// Text-mode reading over raw bytes: CR LF reads as LF, a lone CR as itself, and a
// Ctrl-Z byte ends the file. Every read after the end gives kEof.
class TextModeReader {
public:
    explicit TextModeReader(IByteStream& stream) : m_stream(stream) {}
    int Get();

private:
    int RawGet();
    IByteStream& m_stream;
    std::vector<unsigned char> m_buffer = std::vector<unsigned char>(64 * 1024);
    size_t m_pos = 0;
    size_t m_end = 0;
    bool m_ended = false;
    int m_pushedBack = kEof - 1;  // none
};

extern const char kRemoteRevision[];     // "revision.txt", the record's name on the modem
extern const char kAcceptedRevision[];   // "R041101"
extern const char kAcceptedModel[];      // "KV5120M"
constexpr int kVersionSearchLimit = 500;
// No usable revision record comes near this; a longer one is not trusted.
constexpr uint64_t kRevisionRecordLimit = 64 * 1024;

// Seven characters and a terminating zero, compared as a zero-terminated text.
class ComparisonField {
public:
    void ReadRevision(TextModeReader& record);  // the record's first seven characters
    void ReadModel(TextModeReader& record);     // seven characters after the next "["
    bool Equals(const char* accepted) const;
    const char* data() const { return m_bytes.data(); }

private:
    void ReadSeven(TextModeReader& record);
    std::array<char, 8> m_bytes{};
};

enum class RecordIdentity { Accepted, WrongRevision, WrongModel };
// The identity check, from the record's start: the revision read, then (only when the
// revision is the accepted one) the model read.
RecordIdentity ReadIdentity(TextModeReader& record);

// The VAN version: the field opened by the record's fourth "[", up to "]" or the end.
// False when the search for that "[" reads a character past the limit.
bool ReadVanVersion(TextModeReader& record, std::string& version);

}  // namespace korv
