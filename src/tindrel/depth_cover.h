// The stage depth spread from window positions over the pixels each window covers.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvane::tindrel {

// Replaces each cell of the `rows` × `cols` values at `v` (all at least 0) with the largest
// value over the `len` cells ending at it along its row (fewer at the row's start). `prefix`
// and `suffix` are scratch.
void running_max_rows(std::int32_t* v, std::uint32_t rows, std::uint32_t cols, std::uint32_t len,
                      std::vector<std::int32_t>& prefix, std::vector<std::int32_t>& suffix);

// Per pixel of a level (width × height), the largest of `depth` (x_range × y_range window
// positions, each at least 0) over the windows covering it: window (x, y) covers columns
// x … x + cw − 1 and rows y … y + ch − 1; 0 where none does.
void cover_depth(const std::int32_t* depth, std::uint32_t x_range, std::uint32_t y_range,
                 std::uint32_t width, std::uint32_t height, std::uint32_t cw, std::uint32_t ch,
                 std::vector<std::int32_t>& scratch, std::vector<std::int32_t>& out);

}  // namespace quorvane::tindrel
