// The cascade load errors and their one-line descriptions.
#include "tindrel/cascade_load_error.h"

#include <utility>

namespace quorvane::tindrel {
namespace {

// Keeps descriptions to one readable line whatever the file holds.
std::string quoted_excerpt(std::string_view text) {
  // Counts bytes of the input; the result can be longer, since an escaped byte takes four
  // characters.
  constexpr std::size_t kMax = 40;
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < kMax; ++i) {
    // Plain char may be signed, and bytes from 0x80 up would then pass for control bytes and index
    // kHex below zero. As unsigned they are copied unchanged, while a newline becomes \x0a.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kMax) out += "...";
  out += '"';
  return out;
}

}  // namespace

std::string CascadeLoadError::quoted(std::string_view text) { return quoted_excerpt(text); }

CascadeLoadError CascadeLoadError::xml(std::string description) {
  CascadeLoadError e;
  e.kind_ = Kind::Xml;
  // Kept whole and unquoted, because xml_description() hands it back as it is.
  e.detail_ = std::move(description);
  return e;
}

CascadeLoadError CascadeLoadError::integer(IntegerErrorCause cause, std::string_view text) {
  CascadeLoadError e;
  e.kind_ = Kind::Integer;
  e.integer_cause_ = cause;
  // The excerpt is made here, so the error holds no view of the caller's text.
  e.detail_ = quoted_excerpt(text);
  return e;
}

CascadeLoadError CascadeLoadError::floating(FloatErrorCause cause, std::string_view text) {
  CascadeLoadError e;
  e.kind_ = Kind::Float;
  e.float_cause_ = cause;
  e.detail_ = quoted_excerpt(text);
  return e;
}

CascadeLoadError CascadeLoadError::explained(std::string why) const {
  // Works on a copy that keeps the kind, cause and detail, so callers can still branch on kind().
  CascadeLoadError e = *this;
  e.why_ = std::move(why);
  return e;
}

std::string CascadeLoadError::describe() const {
  // An explanation replaces the whole description; an empty one leaves the usual text in place.
  if (!why_.empty()) return why_;
  switch (kind_) {
    case Kind::Xml:
      return "invalid XML: " + detail_;
    case Kind::Integer:
      switch (integer_cause_) {
        case IntegerErrorCause::Empty:
          return "invalid integer " + detail_ + ": cannot parse integer from empty string";
        case IntegerErrorCause::InvalidDigit:
          return "invalid integer " + detail_ + ": invalid digit found in string";
        case IntegerErrorCause::TooLarge:
          return "invalid integer " + detail_ + ": number too large to fit in target type";
      }
      break;
    case Kind::Float:
      return "invalid float " + detail_ +
             (float_cause_ == FloatErrorCause::Empty ? ": cannot parse float from empty string"
                                                     : ": invalid float literal");
  }
  // Reached only when the kind or integer cause holds a value outside its enumerators.
  return "invalid cascade";
}

}  // namespace quorvane::tindrel
