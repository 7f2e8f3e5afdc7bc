#pragma once
// Unicode text helpers on UTF-8 strings.
//
// Every function accepts any bytes: input that is not valid UTF-8 is read as
// decode_lossy() reads it (each maximal invalid subpart is one U+FFFD), so the
// results are always valid UTF-8. percent_encode() is the exception: it works
// on the bytes as given.
#include <cstddef>
#include <string>
#include <string_view>

namespace vel::core::text {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);
// `s` with every maximal invalid subpart replaced by one U+FFFD.
std::string decode_lossy(std::string_view s);

// Number of code points.
std::size_t length(std::string_view s);
// The first `n` code points; a sequence is never split.
std::string cut(std::string_view s, std::size_t n);

// Unicode canonical decomposition (compatibility forms such as "º" or "ﬁ" stay).
std::string nfd(std::string_view s);
// Unicode compatibility decomposition.
std::string nfkd(std::string_view s);
// NFKD with the combining marks dropped; other non-ASCII letters stay ("Ñoño" -> "Nono", "Øre" stays).
std::string strip_accents(std::string_view s);
// NFKD with everything outside ASCII dropped.
std::string ascii_fold(std::string_view s);

// Slug of a catalogue name: ASCII-folded, lower case, only letters, digits,
// "_" and "-", runs of blanks and hyphens turned into one "-", no "-" or "_"
// at either end ("Alfa  Romeo" -> "alfa-romeo").
std::string slugify(std::string_view s);

// Trimming of Unicode white space (U+00A0, U+2003, U+3000... and the ASCII
// separators U+001C to U+001F; not U+200B).
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);

// Case mapping code point by code point.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// Full Unicode case folding ("Straße" -> "strasse"), for caseless comparison.
std::string casefold(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool icontains(std::string_view haystack, std::string_view needle);

// Percent-encoding of the UTF-8 bytes: A-Z a-z 0-9 "_.-~" and the ASCII
// characters of `safe` stay, every other byte becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view s, std::string_view safe = "/");
// Percent-encoding of one path segment or query value: "/" is encoded too.
std::string percent_encode_component(std::string_view s);
// Reverse of percent_encode(): "%XX" becomes the byte, malformed escapes stay
// as they are, and the bytes are read as UTF-8 (see decode_lossy()). With
// `plus_as_space` a "+" is a blank (form encoding).
// HTML escaping of text and attribute values: & < > " ' become entities.
std::string escape_html(std::string_view s);

std::string percent_decode(std::string_view s, bool plus_as_space = false);

}  // namespace vel::core::text
