// The cascade file's number grammar: unsigned integers and floats read strictly from text.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace quorvane::tindrel {

// Why a text is not an unsigned integer of the wanted width.
enum class IntegerErrorCause : std::uint8_t {
  Empty,         // no digits at all (empty text or a lone "+")
  InvalidDigit,  // a character other than a digit after the optional "+"
  TooLarge,      // more than the target width holds
};

// Why a text is not a float.
enum class FloatErrorCause : std::uint8_t {
  Empty,    // empty text
  Invalid,  // anything else outside the float grammar
};

// An optional "+" and one or more ASCII digits, nothing else, at most `max`.
std::expected<std::uint64_t, IntegerErrorCause> parse_unsigned(std::string_view text,
                                                               std::uint64_t max);

// An optional sign, then digits with an optional fraction (".5" and "5." count, "." does not)
// and an optional exponent, or exactly "inf" or "NaN". Correctly rounded to the target type;
// magnitudes beyond its range give infinity, values too small give zero.
std::expected<double, FloatErrorCause> parse_f64(std::string_view text);
std::expected<float, FloatErrorCause> parse_f32(std::string_view text);

// A rectangle weight: truncated toward zero, held within -32768…32767, NaN giving 0.
std::int16_t weight_from_f64(double v) noexcept;

}  // namespace quorvane::tindrel
