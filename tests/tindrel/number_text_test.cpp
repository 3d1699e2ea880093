// The cascade file's number grammar: unsigned integers, floats, single floats rounded once, and
// rectangle weights.
#include "tindrel/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quorvane::tindrel {
namespace {

// Rows are read as text, largest allowed value, expected result and cause. Zeros in front do not
// count towards overflow, so a 33-character text ending in 1 still reads as 1 under a maximum of
// 255.
TEST(NumberTextTest, UnsignedIntegers) {
  struct Case {
    std::string text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    // Compared only when `value` is nullopt; rows that parse leave it as {}.
    IntegerErrorCause cause;
  };
  using C = IntegerErrorCause;
  // A bad character outranks overflow: 10000 nines are TooLarge, but the same digits followed by
  // "x" are InvalidDigit, so the parser may not stop at the first overflow. A lone "+" counts as
  // Empty, while "-" is an invalid digit even with a number after it.
  const Case cases[] = {
      {"0", 255, 0, {}},
      {"255", 255, 255, {}},
      {"+7", 255, 7, {}},
      {"0255", 255, 255, {}},
      {"000000000000000000000000000000001", 255, 1, {}},
      {"256", 255, std::nullopt, C::TooLarge},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, {}},
      {"18446744073709551616", UINT64_MAX, std::nullopt, C::TooLarge},
      {std::string(10000, '9'), UINT64_MAX, std::nullopt, C::TooLarge},
      {"", 255, std::nullopt, C::Empty},
      {"+", 255, std::nullopt, C::Empty},
      {"-1", 255, std::nullopt, C::InvalidDigit},
      {"++1", 255, std::nullopt, C::InvalidDigit},
      {" 1", 255, std::nullopt, C::InvalidDigit},
      {"1 ", 255, std::nullopt, C::InvalidDigit},
      {"24\n", 255, std::nullopt, C::InvalidDigit},
      {"1.0", 255, std::nullopt, C::InvalidDigit},
      {"0x10", 255, std::nullopt, C::InvalidDigit},
      {std::string(10000, '9') + "x", UINT64_MAX, std::nullopt, C::InvalidDigit},
  };
  for (const auto& c : cases) {
    // Cut to 30 characters because two rows hold 10000 digits or more, which would swamp a failure
    // message.
    SCOPED_TRACE("text \"" + c.text.substr(0, 30) + "\"");
    const auto r = parse_unsigned(c.text, c.max);
    if (c.value) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.value);
    } else {
      // ASSERT rather than EXPECT, since error() may only be read when no value is held.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.cause);
    }
  }
}

// Spelling is exact: "inf" and "NaN" parse, while "Inf", "nan" and "infinity" are rejected. Size
// is never an error: 1e400 gives infinity and 1e-400 gives 0.
TEST(NumberTextTest, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    std::optional<double> value;  // nullopt: rejected; NaN: expect NaN
    FloatErrorCause cause;
  };
  using C = FloatErrorCause;
  // The row with the long run of nines has an exponent that does not fit a signed 64-bit integer,
  // so it must still end as infinity and not wrap to some small power.
  const Case cases[] = {
      {"12", 12.0, {}},
      {"12.", 12.0, {}},
      {"12.5", 12.5, {}},
      {".5", 0.5, {}},
      {"-.5", -0.5, {}},
      {"+2", 2.0, {}},
      {"2e0", 2.0, {}},
      {"2E+1", 20.0, {}},
      {"-3.5e-1", -0.35, {}},
      {"0.1", 0.1, {}},
      {"inf", inf, {}},
      {"-inf", -inf, {}},
      {"+inf", inf, {}},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), {}},
      {"1e400", inf, {}},
      {"-1e400", -inf, {}},
      {"1e-400", 0.0, {}},
      {"0.000001e-400", 0.0, {}},
      {"1" + std::string(400, '0'), inf, {}},
      {"1e99999999999999999999", inf, {}},
      {"", std::nullopt, C::Empty},
      {".", std::nullopt, C::Invalid},
      {"-", std::nullopt, C::Invalid},
      {"e5", std::nullopt, C::Invalid},
      {"1e", std::nullopt, C::Invalid},
      {"1e+", std::nullopt, C::Invalid},
      {"Inf", std::nullopt, C::Invalid},
      {"infinity", std::nullopt, C::Invalid},
      {"nan", std::nullopt, C::Invalid},
      {"NAN", std::nullopt, C::Invalid},
      {" 1", std::nullopt, C::Invalid},
      {"1 ", std::nullopt, C::Invalid},
      {"1,5", std::nullopt, C::Invalid},
      {"0x1p3", std::nullopt, C::Invalid},
      {"--1", std::nullopt, C::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text.substr(0, 30) + "\"");
    const auto r = parse_f64(c.text);
    if (!c.value) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.cause);
    } else if (std::isnan(*c.value)) {
      ASSERT_TRUE(r.has_value());
      // NaN is unequal to itself, so the EXPECT_EQ used for other values would fail here even on a
      // correct result.
      EXPECT_TRUE(std::isnan(*r));
    } else {
      ASSERT_TRUE(r.has_value());
      // Exact equality on purpose: 0.1 has to parse to the same double as the compiler's literal,
      // with no tolerance.
      EXPECT_EQ(*r, *c.value);
    }
  }
}

TEST(NumberTextTest, SingleFloatsAreRoundedOnceFromTheText) {
  // 1.00000005960464477539062500001 lies just above the midpoint between 1 and the next float:
  // rounding straight to float gives the upper neighbour, rounding through double gives 1.
  const auto r = parse_f32("1.00000005960464477539062500001");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::nextafter(1.0f, 2.0f));
  // The largest finite float is about 3.4e38, so 1e39 overflows to infinity although a double
  // could hold it.
  EXPECT_EQ(*parse_f32("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*parse_f32("1e-50"), 0.0f);
  EXPECT_EQ(*parse_f32("1e-40"), 1e-40f);  // subnormal, not flushed
}

// Fractions are cut towards zero, so -1.5 gives -1 and not -2. Values outside -32768 to 32767 stop
// at the nearer end and NaN gives 0; a bare cast would be undefined for these.
TEST(NumberTextTest, WeightConversionTruncatesAndSaturates) {
  const struct {
    double in;
    std::int16_t out;
  } cases[] = {{2.9, 2},     {-1.5, -1},   {-0.5, 0},          {40000.0, 32767},
               {-1e9, -32768}, {32767.9, 32767}, {-32768.9, -32768},
               {std::numeric_limits<double>::quiet_NaN(), 0},
               {std::numeric_limits<double>::infinity(), 32767},
               {-std::numeric_limits<double>::infinity(), -32768}};
  for (const auto& c : cases) EXPECT_EQ(weight_from_f64(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvane::tindrel
