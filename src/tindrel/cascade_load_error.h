// Why a cascade file did not load, when the failure is a value rather than an internal error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tindrel/number_text.h"

namespace quorvane::tindrel {

// Why a cascade file did not load, for the failures reported as a value: the XML reader
// rejecting the text, or a number that does not parse.
class CascadeLoadError {
 public:
  // `text` in double quotes, control bytes escaped and cut after 40 bytes: file text as it
  // may appear in a one-line description.
  static std::string quoted(std::string_view text);

  enum class Kind : std::uint8_t { Xml, Integer, Float };

  static CascadeLoadError xml(std::string description);
  // `text` is the offending text, kept (shortened) for the description.
  static CascadeLoadError integer(IntegerErrorCause cause, std::string_view text);
  static CascadeLoadError floating(FloatErrorCause cause, std::string_view text);

  // The same error, described by `why` instead: for files of a kind the reader does not
  // support, whose bare number error would not say so.
  CascadeLoadError explained(std::string why) const;

  Kind kind() const noexcept { return kind_; }
  // For Xml: the XML reader's own description of the error.
  const std::string& xml_description() const noexcept { return detail_; }

  // One line of text.
  std::string describe() const;

 private:
  Kind kind_ = Kind::Xml;
  IntegerErrorCause integer_cause_ = IntegerErrorCause::Empty;
  FloatErrorCause float_cause_ = FloatErrorCause::Empty;
  std::string detail_;
  std::string why_;
};

}  // namespace quorvane::tindrel
