#pragma once

#include <bitset>
#include <cstddef>
#include <string_view>

namespace tessary {

// Wildcard patterns for file patterns and archive entry names.
//
//   *        any run of characters (possibly empty), across "/", "\" and "." too
//   *<set>   a run of characters that the set accepts; the set belongs to the star
//   ?        exactly one character
//   <set>    exactly one character that the set accepts
//   other    that byte itself
//
// A set is "<", an optional "!" or "^" (negation), one or more elements, ">". An element is a
// character or a range "a-z" (by unsigned byte value; a descending range accepts nothing). A
// "-" as the first element is an ordinary character; there is no escape, so ">" can never be
// part of a set. Pattern and text are compared with ASCII letters folded to lower case; other
// bytes compare as they are. The pattern "*" alone matches every text, the empty one included.
// A malformed pattern is no error: it simply does not match. No routine here reads outside
// either string.

// Results of MatchPattern and MatchStar.
enum TMatchResult : int {
    mrStarNoFit = 0,       // a star found no position at which the rest of the pattern fits
    mrMatch = 1,           // the pattern matches the whole text
    mrPatternEnded = 2,    // the pattern was used up while text remained
    mrTextEnded = 3,       // text used up early, a star's set rejected a character, or a
                           // star's set is unterminated or accepts nothing
    mrSetRejected = 4,     // a one-character set did not accept the text character
    mrLiteralDiffers = 5,  // a literal pattern character differed from the text character
    mrSetMalformed = 6,    // a one-character set is unterminated, empty or has an open range
};

using TCharSet = std::bitset<256>;

// A set read after a star: its elements (not yet negated), the negation mark and the pattern
// position just after its ">". Set is empty when the set is unterminated or covers nothing.
struct TStarSet {
    TCharSet Set;
    bool Negated = false;
    size_t Next = 0;
};

// True exactly when MatchPattern returns mrMatch.
bool WildcardMatch(std::string_view pattern, std::string_view text);

// Matches the whole text against the pattern and tells how the match ended (TMatchResult).
int MatchPattern(std::string_view pattern, std::string_view text);

// The star routine: matches text against the rest of a pattern that follows a star. Set is the
// star's own set (empty for a plain star) and negated its negation mark; every character the
// star takes must be accepted by a non-empty set.
int MatchStar(std::string_view pattern, std::string_view text, const TCharSet& set, bool negated);

// Reads the set that starts at pattern[pos] (the "<" after a star).
TStarSet ParseStarSet(std::string_view pattern, size_t pos);

}  // namespace tessary
