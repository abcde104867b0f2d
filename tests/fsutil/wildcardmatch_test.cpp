#include "fsutil/WildcardMatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tessary {
namespace {

struct MatchCase {
    const char* pattern;
    const char* text;
    int code;
};

std::ostream& operator<<(std::ostream& os, const MatchCase& c) {
    return os << "'" << c.pattern << "' vs '" << c.text << "' -> " << c.code;
}

const MatchCase kCases[] = {
    // The lone star and the common file patterns.
    {"*", "", mrMatch},
    {"*", "anything at all", mrMatch},
    {"*.*", "a.txt", mrMatch},
    {"*.*", "dir\\b.doc", mrMatch},
    {"*.*", "dir/b.doc", mrMatch},
    {"*.*", "readme", mrStarNoFit},
    {"*\\*.txt", "dir\\a.txt", mrMatch},
    // ASCII case folding only.
    {"A*.TXT", "a1.txt", mrMatch},
    {"A*.TXT", "A.Txt", mrMatch},
    {"ABC", "abc", mrMatch},
    {"\xC4", "\xE4", mrLiteralDiffers},
    {"<A-Z>", "q", mrMatch},
    {"*<A-C>", "abc", mrMatch},
    // Empty pattern and anchoring at both ends.
    {"", "", mrMatch},
    {"", "a", mrPatternEnded},
    {"b*", "ab", mrLiteralDiffers},
    {"*b", "ab", mrMatch},
    {"ab", "abc", mrPatternEnded},
    {"abc", "ab", mrTextEnded},
    // Trailing stars.
    {"abc*", "abc", mrMatch},
    {"abc**", "abc", mrTextEnded},
    {"abc**", "abcd", mrMatch},
    {"abc*<x>", "abc", mrTextEnded},
    // Question marks.
    {"a?c", "abc", mrMatch},
    {"a?c", "ac", mrTextEnded},
    {"?", "", mrTextEnded},
    {"?", "ab", mrPatternEnded},
    {"*?", "ab", mrMatch},
    // Question marks after a star take their characters first; when they use up the text the
    // star fails even though an empty star would have fitted.
    {"a*?", "ab", mrTextEnded},
    {"a*?", "abc", mrMatch},
    // Stars backtrack.
    {"*a*b", "xaybzb", mrMatch},
    {"*x*", "abxcd", mrMatch},
    {"*x*", "abcd", mrStarNoFit},
    {"*a", "bbb", mrStarNoFit},
    // One-character sets.
    {"<a-c>x", "bx", mrMatch},
    {"<a-c>x", "dx", mrSetRejected},
    {"<!a-c>x", "dx", mrMatch},
    {"<!a-c>x", "bx", mrSetRejected},
    {"<^a>", "b", mrMatch},
    {"<^a>", "a", mrSetRejected},
    {"<-a>", "-", mrMatch},
    {"<-a>", "a", mrMatch},
    {"<-a>", "b", mrSetRejected},
    {"<xa-c>", "b", mrMatch},
    {"<z-a>", "m", mrSetRejected},
    {"<!z-a>", "m", mrMatch},
    {"<\x80-\xFF>", "\xE9", mrMatch},
    {"<a-\xFF>", "\x7F", mrMatch},
    {"<a-\xFF>", "\x60", mrSetRejected},
    {"a>b", "a>b", mrMatch},
    // Stars with sets.
    {"*<0-9>", "2024", mrMatch},
    {"*<0-9>", "20a4", mrTextEnded},
    {"*<0-9>x", "12x", mrMatch},
    {"*<0-9>x", "a1x", mrTextEnded},
    {"*<0-9>x", "1x2x", mrTextEnded},
    {"*<a-z>xb", "ab", mrStarNoFit},
    {"*<!.>", "readme", mrMatch},
    {"*<!.>", "a.b", mrTextEnded},
    {"*<!.>", "", mrTextEnded},
    {"**<a>", "bca", mrMatch},
    {"**<a>", "bcab", mrSetRejected},
    // A nested star has its own set and leaves the outer one alone.
    {"*<a-c>x*<0-9>", "abx12", mrMatch},
    {"*<a-c>x*<0-9>", "abx1y", mrTextEnded},
    {"*<a-c>.*<0-9>", "abd.1", mrTextEnded},
    // Malformed one-character sets.
    {"<a-c", "b", mrSetMalformed},
    {"<>", "a", mrSetMalformed},
    {"<a->x", "a", mrSetMalformed},
    {"<", "a", mrSetMalformed},
    {"<!", "a", mrSetMalformed},
    {"<!>", "a", mrSetMalformed},
    {"<a-", "a", mrSetMalformed},
    {"<ab", "a", mrSetMalformed},
    {"<ab", "b", mrSetMalformed},
    {"<a-c", "", mrTextEnded},  // the text ends before the set is looked at
    // Malformed or empty star sets.
    {"*<a-c", "b", mrTextEnded},
    {"*<>", "a", mrTextEnded},
    {"*<!>", "a", mrTextEnded},
    {"*<", "a", mrTextEnded},
    {"*<c-a>", "a", mrTextEnded},
    {"*<!c-a>", "a", mrTextEnded},
};

TEST(WildcardMatch, ResultCodes) {
    for (const MatchCase& c : kCases) {
        SCOPED_TRACE(testing::Message() << c);
        EXPECT_EQ(MatchPattern(c.pattern, c.text), c.code);
        EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.code == mrMatch);
    }
}

TEST(WildcardMatch, EmbeddedZeroBytesAreOrdinary) {
    const std::string pattern("a\0*", 3);
    EXPECT_TRUE(WildcardMatch(pattern, std::string("a\0bc", 4)));
    EXPECT_FALSE(WildcardMatch(pattern, std::string("a", 1)));
}

struct StarSetCase {
    const char* pattern;  // the set starts at position 1, after the star
    const char* members;
    bool negated;
    size_t next;
};

TEST(WildcardMatch, ParseStarSet) {
    const StarSetCase cases[] = {
        {"*<a-c>x", "abc", false, 6}, {"*<!.>", ".", true, 5},
        {"*<^xy>", "xy", true, 6},    {"*<-a>", "-a", false, 5},
        {"*<A-B>", "ab", false, 6},   {"*<a-c", "", false, 5},  // unterminated
        {"*<a-", "", false, 4},                                 // unterminated
        {"*<a->", "", false, 5},  // "a->" is a descending range and leaves the set open
        {"*<c-a>", "", false, 6},     {"*<", "", false, 2},
    };
    for (const StarSetCase& c : cases) {
        SCOPED_TRACE(c.pattern);
        const TStarSet s = ParseStarSet(c.pattern, 1);
        TCharSet expected;
        for (const char* m = c.members; *m != '\0'; ++m)
            expected.set(static_cast<unsigned char>(*m));
        EXPECT_EQ(s.Set, expected);
        EXPECT_EQ(s.Negated, c.negated);
        if (s.Set.any()) {
            EXPECT_EQ(s.Next, c.next);
        }
    }
}

TEST(WildcardMatch, MatchStarDirect) {
    TCharSet digits;
    for (char c = '0'; c <= '9'; ++c)
        digits.set(static_cast<unsigned char>(c));
    EXPECT_EQ(MatchStar("", "123", digits, false), mrMatch);
    EXPECT_EQ(MatchStar("", "1a3", digits, false), mrTextEnded);
    EXPECT_EQ(MatchStar("", "abc", digits, true), mrMatch);
    EXPECT_EQ(MatchStar("x", "12x", digits, false), mrMatch);
    EXPECT_EQ(MatchStar("*.TXT", "a.txt", TCharSet{}, false), mrMatch);
    EXPECT_EQ(MatchStar("*", "", TCharSet{}, false), mrTextEnded);
}

// Copies s into a heap block of exactly its length, so that the address sanitizer reports any
// read past its end.
class ExactBuffer {
  public:
    explicit ExactBuffer(const std::string& s) : size_(s.size()), data_(new char[s.size()]) {
        if (!s.empty()) std::memcpy(data_.get(), s.data(), s.size());
    }
    std::string_view View() const { return {data_.get(), size_}; }

  private:
    size_t size_;
    std::unique_ptr<char[]> data_;
};

TEST(WildcardMatch, NeverReadsPastEitherString) {
    // Every prefix of every table pattern against every prefix of every table text: truncated
    // patterns are the malformed ones that would tempt a matcher to read on.
    std::vector<std::string> patterns;
    std::vector<std::string> texts;
    for (const MatchCase& c : kCases) {
        const std::string p = c.pattern;
        const std::string t = c.text;
        for (size_t n = 0; n <= p.size(); ++n)
            patterns.push_back(p.substr(0, n));
        for (size_t n = 0; n <= t.size(); ++n)
            texts.push_back(t.substr(0, n));
    }
    // Random patterns over the special characters.
    std::mt19937 rng(12345);
    const std::string alphabet = "*?<>!^-ab.A\xFF";
    for (int i = 0; i < 3000; ++i) {
        std::string p;
        std::string t;
        const int pl = static_cast<int>(rng() % 9);
        const int tl = static_cast<int>(rng() % 7);
        for (int k = 0; k < pl; ++k)
            p += alphabet[rng() % alphabet.size()];
        for (int k = 0; k < tl; ++k)
            t += alphabet[rng() % alphabet.size()];
        const ExactBuffer pb(p);
        const ExactBuffer tb(t);
        const int code = MatchPattern(pb.View(), tb.View());
        ASSERT_GE(code, mrStarNoFit);
        ASSERT_LE(code, mrSetMalformed);
        ASSERT_EQ(WildcardMatch(pb.View(), tb.View()), code == mrMatch);
    }
    for (const std::string& p : patterns) {
        const ExactBuffer pb(p);
        for (const std::string& t : texts) {
            const ExactBuffer tb(t);
            const int code = MatchPattern(pb.View(), tb.View());
            ASSERT_GE(code, mrStarNoFit) << p << " / " << t;
            ASSERT_LE(code, mrSetMalformed) << p << " / " << t;
        }
    }
}

}  // namespace
}  // namespace tessary
