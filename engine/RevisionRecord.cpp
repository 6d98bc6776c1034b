#include "RevisionRecord.h"

#include <cstring>

namespace korv {

const char kRemoteRevision[] = "revision.txt";
const char kAcceptedRevision[] = "R041101";
const char kAcceptedModel[] = "KV5120M";

namespace {
constexpr int kCtrlZ = 0x1A;

// The readers stop a skip at the end of the record or at a 0xFF byte alike.
bool IsEndMark(int c) { return c == kEof || c == 0xFF; }
}  // namespace

int TextModeReader::RawGet() {
    if (m_ended) return kEof;
    if (m_pos == m_end) {
        m_end = m_stream.Read(m_buffer.data(), m_buffer.size());
        m_pos = 0;
        if (m_end == 0) {
            m_ended = true;
            return kEof;
        }
    }
    return m_buffer[m_pos++];
}

int TextModeReader::Get() {
    int c;
    if (m_pushedBack != kEof - 1) {
        c = m_pushedBack;
        m_pushedBack = kEof - 1;
    } else {
        c = RawGet();
    }
    if (c == kCtrlZ) {
        m_ended = true;
        return kEof;
    }
    if (c != '\r') return c;
    int next = RawGet();
    if (next == '\n') return '\n';
    m_pushedBack = next;  // a lone CR is read as itself
    return '\r';
}

void ComparisonField::ReadSeven(TextModeReader& record) {
    // No end test: a read past the end stores 0xFF, which matches no accepted value.
    for (size_t i = 0; i < 7; ++i) m_bytes[i] = static_cast<char>(record.Get());
    m_bytes[7] = '\0';
}

void ComparisonField::ReadRevision(TextModeReader& record) { ReadSeven(record); }

void ComparisonField::ReadModel(TextModeReader& record) {
    for (int c = record.Get(); c != '[' && !IsEndMark(c); c = record.Get()) {
    }
    ReadSeven(record);
}

bool ComparisonField::Equals(const char* accepted) const {
    return std::strcmp(m_bytes.data(), accepted) == 0;
}

RecordIdentity ReadIdentity(TextModeReader& record) {
    ComparisonField field;
    field.ReadRevision(record);
    if (!field.Equals(kAcceptedRevision)) return RecordIdentity::WrongRevision;
    field.ReadModel(record);
    return field.Equals(kAcceptedModel) ? RecordIdentity::Accepted : RecordIdentity::WrongModel;
}

bool ReadVanVersion(TextModeReader& record, std::string& version) {
    int brackets = 0;
    int count = 0;
    int c = record.Get();
    if (!IsEndMark(c)) {
        for (;;) {
            if (c == '[') ++brackets;
            // The limit is tested before the bracket count: a fourth "[" read as the
            // 502nd character still fails.
            if (count > kVersionSearchLimit) return false;
            ++count;
            if (brackets == 4) break;
            c = record.Get();
            if (IsEndMark(c)) break;
        }
    }
    for (c = record.Get(); c != ']' && c != kEof; c = record.Get()) {
        version.push_back(static_cast<char>(c));
    }
    return true;
}

}  // namespace korv
