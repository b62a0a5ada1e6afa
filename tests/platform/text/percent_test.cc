// The percent-encoding table, through the sets its callers use.

#include "platform/text/percent.h"

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Pins exact texts chosen by hand. The comparisons with ReferenceEncode below take the choice of
// bytes from ShouldPercentEncode itself, so a wrong entry in a set shows up here and not there.
TEST(PercentTest, EncodesBySet) {
  const struct {
    std::string_view in;
    PercentSet set;
    PercentOptions options;
    std::string_view want;
  } cases[] = {
      {"a b/c?d", PercentSet::kPath, {}, "a%20b/c%3Fd"},
      {"a/b;c,d", PercentSet::kPathSegment, {}, "a%2Fb%3Bc%2Cd"},
      {"a b&c=d+e", PercentSet::kQueryComponent, {.plus_for_blank = true}, "a+b%26c%3Dd%2Be"},
      {"-_.~AZaz09", PercentSet::kQueryComponent, {.plus_for_blank = true}, "-_.~AZaz09"},
      {"u@s:p/q", PercentSet::kUserPassword, {}, "u%40s%3Ap%2Fq"},
      {"[::1]:80", PercentSet::kHost, {}, "[::1]:80"},
      {"x!()*y", PercentSet::kFragment, {}, "x!()*y"},
      // Only bytes outside ASCII, in lower-case hex: a redirect target that keeps its text.
      {"/caf\xc3\xa9 <b>?x", PercentSet::kNonAscii, {.lower_hex = true}, "/caf%c3%a9 <b>?x"},
      {"\xff", PercentSet::kNonAscii, {}, "%FF"},
  };
  for (const auto& c : cases) {
    // The "=" already in out must survive, which shows that the encoder appends.
    // PercentEncodedSize below counts the encoded text alone, without this prefix.
    std::string out = "=";
    AppendPercentEncoded(c.in, c.set, &out, c.options);
    EXPECT_EQ(out, "=" + std::string(c.want)) << c.in;
    EXPECT_EQ(PercentEncodedSize(c.in, c.set, c.options), c.want.size()) << c.in;
  }
  // The predicate takes no options, so a blank counts as encoded here even though plus_for_blank
  // would write it as "+" and not as an escape.
  EXPECT_TRUE(ShouldPercentEncode(' ', PercentSet::kQueryComponent));
  EXPECT_FALSE(ShouldPercentEncode('/', PercentSet::kPath));
  EXPECT_FALSE(ShouldPercentEncode('~', PercentSet::kNonAscii));
}

// The straightforward encoder, a byte at a time, which the table-driven one must match.
std::string ReferenceEncode(std::string_view s, PercentSet set, PercentOptions options) {
  const char* digits = options.lower_hex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // Plain char may be signed, and then c >> 4 would be a negative index for bytes from 0x80 up.
    // As unsigned, 0xE9 gives digits 14 and 9, "%E9".
    const auto c = static_cast<unsigned char>(ch);
    // The set decides before the options do: kNonAscii lets a blank through, so it stays a blank
    // even with plus_for_blank.
    if (!ShouldPercentEncode(c, set)) {
      out.push_back(ch);
    } else if (c == ' ' && options.plus_for_blank) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// The straightforward decoder: the offset of the first malformed escape, else the text.
struct Decoded {
  // npos means that the whole text decoded. With an offset here, text is empty, even when good
  // characters came before the bad escape.
  size_t bad = std::string_view::npos;
  std::string text;
};
Decoded ReferenceDecode(std::string_view s, bool plus_as_blank) {
  // Gives the value of a hex digit in either case, or -1 for any other character.
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Decoded d;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // The length test must come first, since it keeps s[i + 1] and s[i + 2] inside the view. For
      // "abc%4" i is 3 and 3 + 2 >= 5, so the result is offset 3; for "%41" 0 + 2 >= 3 is false
      // and the digits are read.
      if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return Decoded{i, ""};
      // "%41" gives 4 * 16 + 1 = 65, "A". The byte goes straight to the text, so "%2B" stays a
      // plus even when plus_as_blank is set.
      d.text.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      d.text.push_back(s[i] == '+' && plus_as_blank ? ' ' : s[i]);
    }
  }
  return d;
}

// Written out by hand: a new set is covered by the tests below only once it is added here.
constexpr PercentSet kAllSets[] = {
    PercentSet::kPath,     PercentSet::kPathSegment,  PercentSet::kHost,
    PercentSet::kZone,     PercentSet::kUserPassword, PercentSet::kQueryComponent,
    PercentSet::kFragment, PercentSet::kNonAscii,
};

std::string EveryByte() {
  std::string s;
  for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
  return s;
}

// Texts that reach the corners of the fast paths: every byte, texts around the length of a
// word and of the buffers the encoder and decoder fill, escapes cut off at the end.
std::vector<std::string> TrickyTexts() {
  std::vector<std::string> texts = {
      "",
      "%",
      "%2",
      "%zz",
      "%2g",
      "%g2",
      "abc%",
      "abc%4",
      "%41%42",
      "+",
      "a+b",
      "%2B",
      "%2b",
      "%%41",
      "%41%",
      "a b",
      "caf\xc3\xa9",
      "caf%C3%A9",
      "%e2%82%ac",
      "\xff\xfe",
      "1234567%",
      "1234567%4",
      "12345678%41",
      "1234567+%41",
      "%41234567",
      "a%41b%42c%43d%44e%45",
      "++++++++",
      std::string("\0%00\0", 5),
      EveryByte(),
  };
  for (int c = 0; c < 256; ++c) {
    texts.push_back(std::string(1, static_cast<char>(c)));
    static constexpr char kHex[] = "0123456789abcdefABCDEF";
    // c = 0x4f gives "%4f", so the 256 rounds write each two-digit escape once.
    texts.push_back(std::string("%") + kHex[(c >> 4) & 15] + kHex[c & 15]);
    // Puts each byte value where the first digit belongs. The 22 hex digit characters make a valid
    // escape, the others must be refused at offset 0.
    texts.push_back(std::string("%") + static_cast<char>(c) + "0");
  }
  // "%" and "+" at every place of the first words; runs past the buffers' sizes.
  for (size_t at = 0; at < 20; ++at) {
    for (const char* mark : {"%", "+", "%4", "%41", "%zz"}) {
      texts.push_back(std::string(at, 'a') + mark + std::string(20 - at, 'b'));
      // Without a tail, "%" and "%4" are cut off by the end of the text and not by a wrong digit.
      texts.push_back(std::string(at, 'a') + mark);
    }
  }
  for (size_t n : {255, 256, 257, 511, 512, 513, 1000}) {
    texts.push_back(std::string(n, 'x'));
    texts.push_back(std::string(n, ' '));
    texts.push_back(std::string(n, '\x80'));
    std::string escapes;
    for (size_t i = 0; i < n; ++i) escapes += "%2F";
    // For the decoder this is 3n bytes in and n bytes out, so input and output pass a buffer's
    // size at different n.
    texts.push_back(escapes);
    texts.push_back(std::string(n, 'x') + "%41" + std::string(n, '+'));
    // The bad escape comes after n good bytes, so a decoder that has already passed some of them
    // on must still leave its output as it was.
    texts.push_back(std::string(n, 'x') + "%4");
  }
  return texts;
}

// Random texts over an alphabet heavy in what the codecs look at; a fixed seed keeps a failure
// reproducible.
std::vector<std::string> RandomTexts() {
  // The engine's numbers are fixed by the standard, but the distributions may turn them into other
  // values in another standard library, so reproduce a failure with the same one.
  std::mt19937 rng(20270103);
  static constexpr char kAlphabet[] = "%%%++ aZ09-_.~4fF&=;/?\x80\xc3\xa9\xff";
  std::uniform_int_distribution<size_t> length(0, 700);
  // sizeof counts the closing NUL, so the last real character is at sizeof - 2.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::uniform_int_distribution<int> any_byte(0, 255);
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) {
    // One text in four may be up to 700 bytes long; the rest stay below 40, where the ends of
    // words matter most.
    std::string s(length(rng) % (i % 4 == 0 ? 701 : 40), '\0');
    for (char& c : s) c = i % 3 == 0 ? static_cast<char>(any_byte(rng)) : kAlphabet[pick(rng)];
    texts.push_back(std::move(s));
  }
  return texts;
}

void ExpectEncodesAsReference(const std::vector<std::string>& texts) {
  for (const PercentSet set : kAllSets) {
    for (const bool plus : {false, true}) {
      for (const bool lower : {false, true}) {
        const PercentOptions options{.plus_for_blank = plus, .lower_hex = lower};
        for (const std::string& s : texts) {
          const std::string want = ReferenceEncode(s, set, options);
          std::string out = "=";
          AppendPercentEncoded(s, set, &out, options);
          // A fatal assertion leaves this helper only. The calling test goes on with its next
          // call, so one run can report a failure from each list of texts.
          ASSERT_EQ(out, "=" + want) << static_cast<int>(set) << " " << plus << lower << " " << s;
          ASSERT_EQ(PercentEncodedSize(s, set, options), want.size()) << s;
        }
      }
    }
  }
}

void ExpectDecodesAsReference(const std::vector<std::string>& texts) {
  for (const bool plus : {false, true}) {
    for (const std::string& s : texts) {
      const Decoded want = ReferenceDecode(s, plus);
      // Refused input must leave out exactly as it was, with nothing decoded before the bad escape
      // left behind.
      std::string out = "kept";
      const size_t bad = AppendPercentDecoded(s, plus, &out);
      ASSERT_EQ(bad, want.bad) << plus << " " << s;
      ASSERT_EQ(out, want.bad == std::string_view::npos ? "kept" + want.text : "kept")
          << plus << " " << s;
    }
  }
}

TEST(PercentTest, EncodesAsTheByteAtATimeReference) {
  ExpectEncodesAsReference(TrickyTexts());
  ExpectEncodesAsReference(RandomTexts());
}

TEST(PercentTest, DecodesAsTheByteAtATimeReference) {
  ExpectDecodesAsReference(TrickyTexts());
  ExpectDecodesAsReference(RandomTexts());
  // A view into a larger text is read up to its end only.
  const std::string text = "ab%41%4";
  std::string out;
  EXPECT_EQ(AppendPercentDecoded(std::string_view(text).substr(0, 5), true, &out),
            std::string_view::npos);
  EXPECT_EQ(out, "abA");
  // The view is "ab%4", cut off at offset 2. The larger text goes on with "1", so a decoder that
  // read past the view would accept "%41" here.
  EXPECT_EQ(AppendPercentDecoded(std::string_view(text).substr(0, 4), true, &out), 2u);
  EXPECT_EQ(out, "abA");
}

TEST(PercentTest, EveryByteRoundTrips) {
  for (const PercentSet set : kAllSets) {
    for (const bool plus : {false, true}) {
      // Only a set that lets "%" (or "+" when blanks become "+") through loses the way back.
      if (!ShouldPercentEncode('%', set) || (plus && !ShouldPercentEncode('+', set))) continue;
      std::string encoded;
      AppendPercentEncoded(EveryByte(), set, &encoded, {.plus_for_blank = plus});
      std::string decoded;
      // Encoder and decoder must get the same plus flag, or a blank written as "+" would come back
      // as a plus.
      ASSERT_EQ(AppendPercentDecoded(encoded, plus, &decoded), std::string_view::npos);
      EXPECT_EQ(decoded, EveryByte()) << static_cast<int>(set);
    }
  }
}

}  // namespace
}  // namespace platform
