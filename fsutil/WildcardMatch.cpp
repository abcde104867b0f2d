/*
 * Matches wildcard patterns after folding pattern and text to lower case. MatchLowered walks the
 * pattern one character at a time, hands one-character sets to MatchOneCharSet and each star to
 * MatchStarLowered. MatchStarLowered tries each text position by calling MatchLowered again on the
 * rest. A star followed by a set is read by ParseStarSet, and each character that star takes must
 * pass the set.
 */
#include "fsutil/WildcardMatch.h"

#include <string>

#include "platform/TextUtil.h"

namespace tessary {

namespace {

constexpr char kStar = '*';
constexpr char kAnyChar = '?';
constexpr char kSetOpen = '<';
constexpr char kSetClose = '>';
constexpr char kRangeMark = '-';

bool IsNegationMark(char c) {
    return c == '!' || c == '^';
}

unsigned char Byte(char c) {
    return static_cast<unsigned char>(c);
}

// Declared ahead because MatchLowered and MatchStarLowered call each other.
int MatchLowered(std::string_view p, std::string_view t);

// Matches the one-character set that starts at p[pi] (a "<") against c. On acceptance pi is
// left on the set's ">" and 0 is returned; otherwise mrSetRejected or mrSetMalformed.
int MatchOneCharSet(std::string_view p, size_t& pi, unsigned char c) {
    const size_t n = p.size();
    size_t i = pi + 1;
    if (i >= n) return mrSetMalformed;
    bool negated = false;
    if (IsNegationMark(p[i])) {
        negated = true;
        if (++i >= n) return mrSetMalformed;
    }
    if (p[i] == kSetClose) return mrSetMalformed;

    bool found = false;
    // Elements are tested until one accepts c: for "<a-c>" against 'b', first is 'a', the "-"
    // makes last 'c', and 'a' <= 'b' <= 'c' sets found.
    while (!found && p[i] != kSetClose) {
        const unsigned char first = Byte(p[i]);
        if (++i >= n) return mrSetMalformed;
        unsigned char last = first;
        if (p[i] == kRangeMark) {
            if (++i >= n || p[i] == kSetClose) return mrSetMalformed;
            last = Byte(p[i]);
            ++i;
        }
        if (i >= n) return mrSetMalformed;
        found = first <= c && c <= last;
    }
    // Rejection when found equals negated: a plain set found nothing, or a negated set found c.
    if (found == negated) return mrSetRejected;
    // After an early acceptance the remaining elements are skipped up to ">"; when nothing was
    // found, the loop already stopped on it.
    if (found) {
        i = p.find(kSetClose, i);
        if (i == std::string_view::npos) return mrSetMalformed;
    }
    pi = i;
    return 0;
}

bool SetRejects(const TCharSet& set, bool negated, char c) {
    return set.test(Byte(c)) == negated;
}

int MatchStarLowered(std::string_view p, std::string_view t, const TCharSet& set, bool negated) {
    size_t pi = 0;
    size_t ti = 0;
    // Further stars merge with this one; question marks right after it take their characters
    // first.
    while (ti < t.size() && pi < p.size() && (p[pi] == kStar || p[pi] == kAnyChar)) {
        // Each question mark takes one text character here, before the star takes any.
        if (p[pi] == kAnyChar) ++ti;
        ++pi;
    }
    if (ti >= t.size()) return mrTextEnded;
    // A rest made only of stars and question marks matches once the text outlasts the question
    // marks. An empty rest (a set star that ends the pattern) goes on to the loop, so each
    // character meets the set.
    if (!p.empty() && pi >= p.size()) return mrMatch;

    const bool hasSet = set.any();
    int code = mrStarNoFit;
    do {
        // Recursion is tried only where the rest could start, at an equal character or a set.
        if (!p.empty() && (p[pi] == t[ti] || p[pi] == kSetOpen)) {
            code = MatchLowered(p.substr(pi), t.substr(ti));
        }
        // A failed try means the star must take t[ti], so a set that rejects it ends the search.
        if (code != mrMatch && hasSet && SetRejects(set, negated, t[ti])) return mrTextEnded;
        ++ti;  // the star takes this character
    } while (code != mrMatch && ti < t.size());

    if (code == mrMatch) return mrMatch;
    // A star with a set ends the pattern and has taken the whole text.
    if (p.empty()) return mrMatch;
    // The code from the last try, or mrStarNoFit when no position was tried.
    return code;
}

int MatchLowered(std::string_view p, std::string_view t) {
    if (p.size() == 1 && p[0] == kStar) return mrMatch;
    size_t pi = 0;
    size_t ti = 0;
    while (pi < p.size()) {
        if (ti >= t.size()) {
            // Once the text is used up, only a single final star can still match.
            return (p[pi] == kStar && pi + 1 == p.size()) ? mrMatch : mrTextEnded;
        }
        const char pc = p[pi];
        if (pc == kStar) {
            if (pi + 1 < p.size() && p[pi + 1] == kSetOpen) {
                const TStarSet starSet = ParseStarSet(p, pi + 1);
                if (starSet.Set.none()) return mrTextEnded;
                return MatchStarLowered(p.substr(starSet.Next), t.substr(ti), starSet.Set,
                                        starSet.Negated);
            }
            return MatchStarLowered(p.substr(pi), t.substr(ti), TCharSet{}, false);
        }
        if (pc == kSetOpen) {
            // On acceptance pi is moved onto the ">", so the step below moves past the set.
            const int code = MatchOneCharSet(p, pi, Byte(t[ti]));
            if (code != 0) return code;
        } else if (pc != kAnyChar && pc != t[ti]) {
            return mrLiteralDiffers;
        }
        ++pi;
        ++ti;
    }
    return ti >= t.size() ? mrMatch : mrPatternEnded;
}

}  // namespace

TStarSet ParseStarSet(std::string_view pattern, size_t pos) {
    TStarSet result;
    const size_t n = pattern.size();
    result.Next = n;
    size_t i = pos + 1;
    if (i >= n) return result;
    if (IsNegationMark(pattern[i])) {
        result.Negated = true;
        ++i;
    }
    TCharSet set;
    while (true) {
        // Each early return leaves Set empty, because the elements are copied into the result only
        // after ">" is found.
        if (i >= n) return result;  // unterminated: covers nothing
        if (pattern[i] == kSetClose) break;
        const unsigned char first = Byte(AsciiLower(pattern[i]));
        // Range ends are folded to lower case, so "<A-C>" sets 'a', 'b' and 'c'. A descending
        // range sets nothing.
        if (i + 2 < n && pattern[i + 1] == kRangeMark) {
            const unsigned char last = Byte(AsciiLower(pattern[i + 2]));
            for (unsigned c = first; c <= last; ++c)
                set.set(c);
            i += 3;
        } else {
            set.set(first);
            ++i;
        }
    }
    result.Set = set;
    result.Next = i + 1;
    return result;
}

int MatchStar(std::string_view pattern, std::string_view text, const TCharSet& set, bool negated) {
    const std::string p = LowerCase(pattern);
    const std::string t = LowerCase(text);
    return MatchStarLowered(p, t, set, negated);
}

int MatchPattern(std::string_view pattern, std::string_view text) {
    const std::string p = LowerCase(pattern);
    const std::string t = LowerCase(text);
    return MatchLowered(p, t);
}

bool WildcardMatch(std::string_view pattern, std::string_view text) {
    return MatchPattern(pattern, text) == mrMatch;
}

}  // namespace tessary
