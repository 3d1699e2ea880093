// Strict UTF-8 validation, Unicode white space and splitting on it, for paths and cascade text.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quorvane::common {

// Length of the longest prefix of `bytes` that is valid UTF-8 (strict: no overlong forms, no
// surrogates, nothing above U+10FFFF). Equal to bytes.size() when the whole text is valid.
std::size_t utf8_valid_prefix(std::string_view bytes) noexcept;

// Whether the code point is a Unicode White_Space character.
bool is_unicode_white_space(char32_t c) noexcept;

// The maximal runs of characters of valid UTF-8 `text` that are not Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace quorvane::common
