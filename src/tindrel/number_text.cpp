// The cascade file's number grammar: strict checks, then from_chars, with out-of-range
// floats turned into infinity or zero.
#include "tindrel/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace quorvane::tindrel {
namespace {

// Reads numbers in two steps: a hand-written check decides whether the text is allowed at all, and
// only then does std::from_chars compute the value. The float path strips the sign, classifies the
// rest, converts the bare magnitude and puts the sign back last; when the converter reports a
// value out of range, a second walk over the digits picks infinity or zero. The integer path needs
// only a digit check and a limit. Failures come back as causes in std::expected.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Checks the float grammar: a body is a number, exactly "inf" or "NaN", or invalid.
enum class Shape { Invalid, Number, Inf, NaN };

Shape classify_float(std::string_view body) noexcept {
  // Case matters: "Inf", "nan" or "infinity" falls through to the digit scan and fails there for
  // want of digits.
  if (body == "inf") return Shape::Inf;
  if (body == "NaN") return Shape::NaN;
  std::size_t i = 0;
  const std::size_t n = body.size();
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(body[i])) ++i, ++int_digits;
  if (i < n && body[i] == '.') {
    ++i;
    while (i < n && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return Shape::Invalid;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return Shape::Invalid;
  }
  return i == n ? Shape::Number : Shape::Invalid;
}

// For a grammatical number that the converter found out of range: whether its magnitude is at
// least 1 (so it overflowed) rather than below 1 (so it underflowed).
bool magnitude_at_least_one(std::string_view body) noexcept {
  // Relies on classify_float having accepted the body, so no character is checked again for
  // validity.
  std::size_t i = 0;
  const std::size_t n = body.size();
  // Decimal power of the first nonzero digit, before the exponent is applied.
  std::int64_t power = 0;
  bool found = false;
  std::int64_t int_digits = 0;
  while (i < n && is_digit(body[i])) {
    if (!found && body[i] != '0') found = true;
    if (found) ++int_digits;
    ++i;
  }
  // Leading zeros are not counted: "0123.4" has int_digits 3, so power is 2.
  if (found) power = int_digits - 1;
  if (i < n && body[i] == '.') {
    ++i;
    std::int64_t pos = 0;
    while (i < n && is_digit(body[i])) {
      ++pos;
      if (!found && body[i] != '0') {
        found = true;
        // In "0.005" the first nonzero digit is at pos 3, so power is -3.
        power = -pos;
      }
      ++i;
    }
  }
  std::int64_t exp = 0;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < n && (body[i] == '+' || body[i] == '-')) neg = body[i++] == '-';
    constexpr std::int64_t kCap = 1'000'000'000;  // far beyond any float range; avoids overflow
    // No digit test is needed, since only exponent digits can remain here.
    while (i < n) {
      exp = exp * 10 + (body[i] - '0');
      if (exp > kCap) exp = kCap;
      ++i;
    }
    if (neg) exp = -exp;
  }
  // "1e400" gives 0 + 400, an overflow; "0.01e-400" gives -2 - 400, an underflow.
  return power + exp >= 0;
}

template <class F>
std::expected<F, FloatErrorCause> parse_float(std::string_view text) {
  if (text.empty()) return std::unexpected(FloatErrorCause::Empty);
  bool negative = false;
  std::string_view body = text;
  // from_chars takes no leading "+", so the sign goes first. Only one is removed: "+-1" leaves
  // "-1", which is Invalid, as is a lone "-".
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  switch (classify_float(body)) {
    case Shape::Invalid:
      return std::unexpected(FloatErrorCause::Invalid);
    case Shape::Inf:
      return negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    case Shape::NaN:
      return negative ? -std::numeric_limits<F>::quiet_NaN() : std::numeric_limits<F>::quiet_NaN();
    case Shape::Number:
      break;
  }
  F value{};
  const char* first = body.data();
  const char* last = body.data() + body.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // from_chars leaves value untouched when out of range, so the result has to be chosen here.
  if (ec == std::errc::result_out_of_range) {
    value = magnitude_at_least_one(body) ? std::numeric_limits<F>::infinity() : F{0};
  } else if (ec != std::errc{} || ptr != last) {
    return std::unexpected(FloatErrorCause::Invalid);
  }
  // Negating last keeps the sign of zero: "-0" and a negative underflow both give -0.0.
  return negative ? -value : value;
}

}  // namespace

std::expected<std::uint64_t, IntegerErrorCause> parse_unsigned(std::string_view text,
                                                               std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(IntegerErrorCause::Empty);
  // Runs before the conversion, so an overlong text with a stray letter reports InvalidDigit, not
  // TooLarge.
  for (const char c : text)
    if (!is_digit(c)) return std::unexpected(IntegerErrorCause::InvalidDigit);
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Two limits meet here: from_chars reports what exceeds 64 bits, and the comparison catches the
  // rest, such as 256 with a max of 255.
  if (ec == std::errc::result_out_of_range || value > max)
    return std::unexpected(IntegerErrorCause::TooLarge);
  if (ec != std::errc{} || ptr != text.data() + text.size())
    return std::unexpected(IntegerErrorCause::InvalidDigit);
  return value;
}

std::expected<double, FloatErrorCause> parse_f64(std::string_view text) {
  return parse_float<double>(text);
}

std::expected<float, FloatErrorCause> parse_f32(std::string_view text) {
  return parse_float<float>(text);
}

std::int16_t weight_from_f64(double v) noexcept {
  // NaN fails both comparisons below and would reach the cast, where converting it is undefined.
  if (std::isnan(v)) return 0;
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  return static_cast<std::int16_t>(v);  // truncates toward zero, in range here
}

}  // namespace quorvane::tindrel
