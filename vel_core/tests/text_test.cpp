/*
 * Checks the text helpers with tables of inputs and exact expected bytes. Helpers that decode
 * their input share one rule, U+FFFD for each ill-formed piece, so several tests slip in a broken
 * byte to see that it holds there too. percent_encode is different and works on raw bytes.
 */
#include "vel_core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace t = vel::core::text;

namespace {

// U+FFFD, the replacement character, encoded as UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

// Expected output for n separate ill-formed pieces.
std::string rep(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFffd;
  return s;
}

TEST(Text, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The count depends on how far a sequence could still have been valid. After E0 the second byte
  // must be A0 or higher, so in E0 80 AF each byte fails alone and gives three. F0 90 80 is a good
  // start that "A" interrupts, so it gives one and "A" is kept. Literals are split before letters
  // such as "b" because a hex escape would swallow them.
  const Case cases[] = {
      {"", ""},
      {"a\xE2\x82\xAC" "b", "a\xE2\x82\xAC" "b"},      // valid, kept
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is a character
      {"\xC3", rep(1)},                                  // truncated at the end
      {"a\xE2\x82", "a" + rep(1)},                       // truncated 3-byte: one U+FFFD
      {"\xF0\x9F\x98", rep(1)},                          // truncated 4-byte: one U+FFFD
      {"\xF0\x90\x80" "A", rep(1) + "A"},                // resumes at the offending byte
      {"\xED\xA0\x80", rep(3)},                          // surrogate
      {"\xC0\xAF", rep(2)},                              // overlong lead
      {"\xE0\x80\xAF", rep(3)},                          // overlong 3-byte
      {"\xF4\x90\x80\x80", rep(4)},                      // above U+10FFFF
      {"\xFF", rep(1)},
      {"\x80\x80", rep(2)},                              // stray continuations
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::decode_lossy(c.in), c.out) << testing::PrintToString(c.in);
    // Decoding leaves a text unchanged exactly when it was valid, so the table needs no separate
    // column for validity.
    EXPECT_EQ(t::is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(t::is_valid_utf8(t::decode_lossy(c.in)));
  }
}

TEST(Text, LengthAndCutCountCodePoints) {
  const std::string s = "Año\xF0\x9F\x98\x80€";  // 5 code points, 11 bytes
  EXPECT_EQ(t::length(s), 5u);
  EXPECT_EQ(t::length("\xE2\x82"), 1u);  // one invalid subpart, one U+FFFD
  struct Case {
    std::size_t n;
    std::string out;
  };
  // A count beyond the end returns the whole text. Cutting at 4 keeps all four bytes of the emoji
  // and drops only the euro sign.
  const Case cases[] = {{0, ""}, {2, "Añ"}, {4, "Año\xF0\x9F\x98\x80"}, {5, s}, {99, s}};
  for (const auto& c : cases) EXPECT_EQ(t::cut(s, c.n), c.out) << c.n;
  // The text is repaired before it is counted, so the broken pair is the second character and "b"
  // is the third.
  EXPECT_EQ(t::cut("a\xE2\x82" "b", 2), "a" + kFffd);  // never emits broken bytes
}

TEST(Text, DecompositionAndFolding) {
  struct Case {
    std::string in, nfkd, no_accents, ascii;
  };
  // ascii_fold drops whatever is not ASCII after decomposition: "½" becomes 1, U+2044, 2 and ends
  // as "12". "Ø" and "ß" do not decompose, so they vanish there but survive strip_accents.
  const Case cases[] = {
      {"Citroën", "Citroe\xCC\x88n", "Citroen", "Citroen"},
      {"Ñoño", "N\xCC\x83on\xCC\x83o", "Nono", "Nono"},
      {"ﬁ ½", "fi 1\xE2\x81\x84" "2", "fi 1\xE2\x81\x84" "2", "fi 12"},  // compatibility forms
      {"Øre ß", "Øre ß", "Øre ß", "re "},                               // no decomposition: base letters stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::nfkd(c.in), c.nfkd) << c.in;
    EXPECT_EQ(t::strip_accents(c.in), c.no_accents) << c.in;
    EXPECT_EQ(t::ascii_fold(c.in), c.ascii) << c.in;
  }
  EXPECT_EQ(t::nfkd("a\xFF"), "a" + kFffd);
  // Canonical only: accents decompose, compatibility forms stay.
  EXPECT_EQ(t::nfd("Ñº ﬁ"), "N\xCC\x83º ﬁ");
}

TEST(Text, Slugify) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Hyphens and underscores are trimmed only at the ends. A name with no ASCII letters or digits
  // gives an empty slug, which callers must be ready for.
  const Case cases[] = {
      {"Citroën", "citroen"},
      {"Mercedes-Benz", "mercedes-benz"},
      {"Škoda ", "skoda"},
      {"Alfa  Romeo", "alfa-romeo"},
      {"--DS_", "ds"},
      {"Land - Rover", "land-rover"},
      {"Rolls.Royce", "rollsroyce"},     // removed characters join their neighbours
      {"a - . - b", "a-b"},              // and do not break a run of blanks and hyphens
      {"Clase\tA\n\x1c" "200", "clase-a-200"},
      {"Mini_Cooper_", "mini_cooper"},   // inner "_" stays
      {"Lynk & Co", "lynk-co"},
      {"日本", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(t::slugify(c.in), c.out) << c.in;
}

TEST(Text, StripUsesUnicodeWhiteSpace) {
  // Several of these blanks take two or three bytes, so stripping has to go by code point rather
  // than by byte.
  const std::string ws = " \t\n\r\v\f\x1c\x1f\xC2\x85\xC2\xA0\xE2\x80\x83\xE3\x80\x80";
  const std::string zwsp = "\xE2\x80\x8B";  // zero width space is not white space
  struct Case {
    std::string in, both, left, right;
  };
  // In the last row the lone C3 becomes U+FFFD, which is not white space, so the blank after it is
  // now inside the text and stays.
  const Case cases[] = {
      {ws + "a b" + ws, "a b", "a b" + ws, ws + "a b"},
      {zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp},
      {ws, "", "", ""},
      {"", "", "", ""},
      {"\xC3 x ", kFffd + " x", kFffd + " x ", kFffd + " x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::strip(c.in), c.both) << testing::PrintToString(c.in);
    EXPECT_EQ(t::lstrip(c.in), c.left) << testing::PrintToString(c.in);
    EXPECT_EQ(t::rstrip(c.in), c.right) << testing::PrintToString(c.in);
  }
}

TEST(Text, CaseMappingAndCaselessComparison) {
  EXPECT_EQ(t::lower("ÁÉÑ Çab"), "áéñ çab");
  EXPECT_EQ(t::upper("áéñ çab"), "ÁÉÑ ÇAB");
  // Folding can change the length, as "ß" becomes "ss", and it turns a final sigma into the same
  // letter as any other.
  EXPECT_EQ(t::casefold("Straße ΣΑΣ"), "strasse σασ");
  struct Case {
    const char *a, *b;
    bool equal;
  };
  // Only case is ignored; accents still make a difference.
  const Case cases[] = {
      {"Peugeot", "PEUGEOT", true}, {"Ñandú", "ñANDÚ", true}, {"STRASSE", "straße", true},
      {"Citroën", "Citroen", false}, {"ab", "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(t::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_TRUE(t::icontains("Taller García", "GARCÍA"));
  // An empty needle is found in any text.
  EXPECT_TRUE(t::icontains("x", ""));
  EXPECT_FALSE(t::icontains("Taller Garcia", "garcía"));
}

TEST(Text, PercentEncoding) {
  struct Case {
    std::string in, safe, out;
  };
  // Letters, digits and "_.-~" are kept whatever the safe set says. A byte from 0x80 up is escaped
  // even when it is listed as safe.
  const Case cases[] = {
      {"¿Qué tal?, bien", "/", "%C2%BFQu%C3%A9%20tal%3F%2C%20bien"},
      {"AZaz09_.-~", "", "AZaz09_.-~"},
      {"a/b", "/", "a/b"},
      {"a/b", "", "a%2Fb"},
      {"a=b&c", "=&", "a=b&c"},
      {"%+", "", "%25%2B"},
      {"\xFF", "\xFF", "%FF"},  // only ASCII characters can be safe
  };
  for (const auto& c : cases) EXPECT_EQ(t::percent_encode(c.in, c.safe), c.out) << c.in;
  // Without a second argument "/" is kept, which suits whole paths; the component form escapes it
  // too.
  EXPECT_EQ(t::percent_encode("1234 ABC/"), "1234%20ABC/");
  EXPECT_EQ(t::percent_encode_component("1234 ABC/"), "1234%20ABC%2F");
}

TEST(Text, PercentDecoding) {
  struct Case {
    std::string in;
    bool plus;
    std::string out;
  };
  // In "%zz%4%41%" the first two escapes lack two hex digits and stay, "%41" becomes "A", and the
  // last "%" has nothing after it. Scanning resumes one character after a bad "%", which is how
  // "%41" is still found.
  const Case cases[] = {
      {"%C2%BFQu%c3%a9%20tal", false, "¿Qué tal"},
      {"%zz%4%41%", false, "%zz%4A%"},     // malformed escapes stay
      {"a+b%2B", false, "a+b+"},
      {"a+b%2B", true, "a b+"},             // an encoded "+" is never a blank
      {"%C3", false, kFffd},                // bytes that are not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(t::percent_decode(c.in, c.plus), c.out) << c.in;
  const std::string round = "Taller Peña / 3ª planta & 50%";
  EXPECT_EQ(t::percent_decode(t::percent_encode_component(round)), round);
}

}  // namespace
