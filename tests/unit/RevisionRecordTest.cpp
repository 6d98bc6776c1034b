// The three reads of the revision record, through the text-mode reader.
#include <gtest/gtest.h>

#include <cstring>

#include "RevisionRecord.h"

namespace korv {
namespace {

// Feeds raw record bytes through TextModeReader and checks what the three field reads make of
// them. Bytes serves a string in pieces of three by default, which splits CR LF pairs and fields
// across reads, and returns 0 once the string is used up. The reads share one reader and move it
// forward: the revision is taken from the start, the model after the next bracket. ReadVanVersion
// is tested on a fresh reader instead, so there it counts brackets from the first character of the
// record.
class Bytes : public IByteStream {
public:
    // Hands out at most `chunk` bytes a read, to cross the reader's buffer edges.
    explicit Bytes(std::string bytes, size_t chunk = 3) : m_bytes(std::move(bytes)), m_chunk(chunk) {}
    uint64_t Length() override { return m_bytes.size(); }
    size_t Read(void* buffer, size_t size) override {
        // The position never passes the end, so the subtraction cannot wrap. With "a\r\r\nb" the
        // first read gives "a\r\r" and the second "\nb".
        size_t n = std::min({size, m_chunk, m_bytes.size() - m_pos});
        std::memcpy(buffer, m_bytes.data() + m_pos, n);
        m_pos += n;
        return n;
    }

private:
    std::string m_bytes;
    size_t m_chunk;
    size_t m_pos = 0;
};

std::string ReadAll(const std::string& raw) {
    Bytes bytes(raw);
    TextModeReader reader(bytes);
    std::string out;
    for (int c = reader.Get(); c != kEof; c = reader.Get()) out += static_cast<char>(c);
    // The end must be lasting: after "ab", a Ctrl-Z and "cd", one more Get may not return the "c".
    EXPECT_EQ(reader.Get(), kEof);
    return out;
}

TEST(TextMode, TranslatesLikeATextStream) {
    EXPECT_EQ(ReadAll("a\r\nb"), "a\nb");
    EXPECT_EQ(ReadAll("a\rb\r"), "a\rb\r");
    // Only the CR directly before the LF is dropped; the one ahead of it stays.
    EXPECT_EQ(ReadAll("a\r\r\nb"), "a\r\nb");
    // The literal is split because a hex escape takes in every hex digit that follows, here the
    // "c" and "d".
    EXPECT_EQ(ReadAll("ab\x1A" "cd"), "ab");
    EXPECT_EQ(ReadAll("a\r\x1A" "b"), "a\r");
    EXPECT_EQ(ReadAll(""), "");
    // The explicit length keeps the zero byte in the string. Byte 0xFF has to come back as a
    // character, distinct from kEof.
    EXPECT_EQ(ReadAll(std::string("\0\xFF", 2)), std::string("\0\xFF", 2));
}

struct Identity {
    const char* name;
    std::string record;
    bool revisionOk;
    bool modelOk;
};
void PrintTo(const Identity& c, std::ostream* os) { *os << c.name; }

class IdentityReads : public testing::TestWithParam<Identity> {};

TEST_P(IdentityReads, AcceptOnlyTheRevisionAndModel) {
    Bytes bytes(GetParam().record);
    TextModeReader reader(bytes);
    ComparisonField field;
    field.ReadRevision(reader);
    EXPECT_EQ(field.Equals(kAcceptedRevision), GetParam().revisionOk);
    // ReadModel goes on from where ReadRevision stopped, so after a refused revision the model is
    // not read and modelOk is not checked.
    if (!GetParam().revisionOk) return;
    field.ReadModel(reader);
    EXPECT_EQ(field.Equals(kAcceptedModel), GetParam().modelOk);
}

// Byte 0xFF ends the skip to the model just as "[" does: "\xFFKV5120M" is accepted without a
// bracket, while in "\xFFxx[KV5120M]" the comparison starts at "xx" and fails. The zero case
// counts 16 bytes, and its literal is split so that "\0101" is not read as the octal escape \010
// and a "1".
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityReads,
    testing::Values(Identity{"Accepted", "R041101 text [KV5120M rest]", true, true},
                    Identity{"ModelWithMoreLetters", "R041101[KV5120MX]", true, true},
                    Identity{"LineEndBeforeBracket", "R041101\r\n\r\n[KV5120M", true, true},
                    Identity{"LowercaseRevision", "r041101[KV5120M]", false, false},
                    Identity{"Empty", "", false, false},
                    Identity{"Short", "R0411", false, false},
                    Identity{"LeadingBlank", " R041101[KV5120M]", false, false},
                    Identity{"LeadingLineEnd", "\r\nR041101[KV5120M]", false, false},
                    Identity{"ZeroInsideRevision", std::string("R04\0" "101[KV5120M]", 16), false, false},
                    Identity{"NoBracket", "R041101 KV5120M", true, false},
                    Identity{"BlankAfterBracket", "R041101[ KV5120M]", true, false},
                    Identity{"ModelCutShort", "R041101[KV512", true, false},
                    Identity{"FFEndsTheSkip", "R041101 \xFFKV5120M[xxx]", true, true},
                    Identity{"FFBeforeBracketHidesIt", "R041101\xFFxx[KV5120M]", true, false},
                    Identity{"CtrlZEndsRecord", "R041101\x1A[KV5120M]", true, false}),
    [](const testing::TestParamInfo<Identity>& info) { return std::string(info.param.name); });

struct Version {
    const char* name;
    std::string record;
    bool withinLimit;
    std::string version;
};
void PrintTo(const Version& c, std::ostream* os) { *os << c.name; }

std::string Pad(size_t n) { return std::string(n, '.'); }
// Each pair is two raw bytes but one character in text mode, which is what the limit cases below
// count.
std::string CrLf(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "\r\n";
    return s;
}

// A record whose fourth "[" is its `position`th character (as read in text mode).
std::string FourthBracketAt(size_t position) { return "R041101[KV5120M][][" + Pad(position - 20) + "[v]"; }

class VersionReads : public testing::TestWithParam<Version> {};

TEST_P(VersionReads, FindTheFourthField) {
    Bytes bytes(GetParam().record);
    TextModeReader reader(bytes);
    std::string version;
    // False means the search limit was passed. A record that ends before the limit without a
    // fourth bracket still gives true, with an empty version.
    EXPECT_EQ(ReadVanVersion(reader, version), GetParam().withinLimit);
    if (GetParam().withinLimit) {
        EXPECT_EQ(version, GetParam().version);
    }
}

// The fourth bracket may be at most the 501st character. FourthBracketAt has 19 characters before
// its padding, so 501 gives 19 + 481 dots = 500 and then the bracket. In CrLfCountsOnce 19 + 240 +
// 241 is also 500, although the raw bytes before the bracket number 740.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionReads,
    testing::Values(
        Version{"Plain", "R041101[KV5120M][a][b][V1.0]x", true, "V1.0"},
        Version{"EmptyField", "R041101[KV5120M][a][b][]x", true, ""},
        Version{"BracketInsideVersion", "R041101[KV5120M][a][b][V[1]x", true, "V[1"},
        Version{"CloseBracketBeforeFourthIsPlain", "]][[[[ab]", true, "ab"},
        Version{"NoCloseBracket", "[[[[tail to end", true, "tail to end"},
        Version{"EmptyRecord", "", true, ""},
        Version{"ShortWithThreeBrackets", "R041101[KV5120M][a][b" + Pad(70), true, ""},
        Version{"FourthAt501", FourthBracketAt(501), true, "v"},
        Version{"FourthAt502", FourthBracketAt(502), false, ""},
        // 240 CR LF pairs read as 240 characters: the fourth "[" is the 501st, then the 502nd.
        Version{"CrLfCountsOnce", "R041101[KV5120M][][" + CrLf(240) + Pad(241) + "[v]", true, "v"},
        Version{"CrLfCountsOncePastLimit", "R041101[KV5120M][][" + CrLf(240) + Pad(242) + "[v]", false, ""},
        Version{"ThreeBracketsIn600", "[[[" + Pad(597), false, ""},
        Version{"CtrlZBeforeFourth", "R041101[KV5120M][a]\x1A[b][v]", true, ""},
        Version{"FFBeforeFourthEndsSearch", "R041101[KV5120M]\xFFV2]", true, "V2"},
        Version{"FFInsideVersionIsKept", "[[[[V\xFF" "1]", true, "V\xFF" "1"},
        Version{"LoneCrKeptInVersion", "[[[[a\rb\r\nc]", true, "a\rb\nc"}),
    [](const testing::TestParamInfo<Version>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korv
