// The number reader and integer truncation.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/options/options.h"
#include "platform/text/quote.h"

namespace platform::options {
namespace {

// A leading zero does not mean octal here ("010" reads as 10), and hex numbers carry a binary
// exponent, so "0X.8P1" is 0.5 * 2 = 1. Underflow is no error: "1e-400" reads as 0, whereas
// overflow is refused in a later test.
TEST(ReadFloatTest, AcceptsDecimalHexAndSpecialWords) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"1", 1},
      {"+1.5", 1.5},
      {"-2.5", -2.5},
      {".5", 0.5},
      {"5.", 5},
      {"010", 10},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"1.5e+2", 150},
      {"0x1p4", 16},
      {"0X.8P1", 1},
      {"-0x1.8p1", -3},
      {"0x1P-1", 0.5},
      {"Inf", inf},
      {"+INFINITY", inf},
      {"-inf", -inf},
      {"1e-400", 0},
      {"00.000", 0},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
  };
  for (const auto& c : cases) {
    const platform::Result<double> got = ReadFloat(c.text);
    // Stops before the dereference below; the streamed error() is evaluated only when the check
    // fails.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // NaN is unequal even to itself, so these words cannot sit in the table, which compares with
  // EXPECT_EQ.
  for (const char* nan : {"nan", "NaN", "nAN"}) {
    const platform::Result<double> got = ReadFloat(nan);
    ASSERT_TRUE(got) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
}

TEST(ReadFloatTest, RejectsMalformedTextWithQuotedMessage) {
  // Near misses of the accepted forms: "0x3c" lacks the p exponent, "infin" lies between "inf" and
  // "infinity", and nan takes no sign although inf does.
  for (const char* text :
       {"",     "+",     "-",       ".",     "e5",      "1e",    "1e+", "0x3c", "0x",
        "0xp1", "0x1p",  "0x.p1",   "1_000", "0x1_0p1", "1.2.3", " 1",  "1 ",   "+nan",
        "-nan", "infin", "infinit", "1f",    "--1",     "0b101", "1,5", "ten"}) {
    const platform::Result<double> got = ReadFloat(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(),
              "strconv.ParseFloat: parsing " + platform::Quote(text) + ": invalid syntax")
        << text;
  }
  // The loop builds its expectation with Quote; this literal pins the exact text without depending
  // on it.
  const platform::Result<double> got = ReadFloat("1_000");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(strconv.ParseFloat: parsing "1_000": invalid syntax)");
}

TEST(ReadFloatTest, NumbersBeyondDoubleAreOutOfRange) {
  // The largest finite double lies just below 2^1024, about 1.8e308, so both "0x1p1024" and
  // "1e309" are too large.
  for (const char* text : {"1e400", "-1e400", "0x1p1024", "1e309"}) {
    const platform::Result<double> got = ReadFloat(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(),
              "strconv.ParseFloat: parsing \"" + std::string(text) + "\": value out of range");
  }
}

// A plain cast of NaN or an out-of-range double to int64_t is undefined behaviour in C++, so the
// function must settle those inputs itself: the nearest limit, or 0 for NaN.
TEST(TruncateToInt64Test, TruncatesTowardZeroAndSaturates) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  struct Case {
    double in;
    int64_t want;
  } cases[] = {
      {10.9, 10},
      {-2.5, -2},
      {-0.9, 0},
      {1e3, 1000},
      {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
      {9223372036854775808.0, max},                  // 2^63
      {-9223372036854775808.0, min},                 // -2^63 is representable
      {1e19, max},
      {-1e19, min},
      {std::numeric_limits<double>::infinity(), max},
      {-std::numeric_limits<double>::infinity(), min},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateToInt64(c.in), c.want) << c.in;
}

TEST(ValueTest, IntAndCustomLeaveTargetOnFailure) {
  int64_t n = 5;
  auto iv = IntValue(&n);
  EXPECT_TRUE(iv->Set("0x1p4"));
  EXPECT_EQ(n, 16);
  // As an integer this would be 60, but it has no p exponent, so Set fails and the 16 from the
  // earlier call stays.
  EXPECT_FALSE(iv->Set("0x3c"));
  EXPECT_EQ(n, 16);
  EXPECT_FALSE(iv->QuotedPlaceholder());

  std::string s = "x";
  auto tv = TextValue(&s);
  // Empty text is a valid string value, although the number reader refuses it.
  EXPECT_TRUE(tv->Set(""));
  EXPECT_EQ(s, "");
  EXPECT_TRUE(tv->QuotedPlaceholder());
}

}  // namespace
}  // namespace platform::options
