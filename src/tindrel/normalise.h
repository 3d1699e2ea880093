// The drawing (or the depth) as palette indices, in every colour scale a scan offers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cpu_dispatch.h"

namespace quorvane::tindrel {

// Palette indices of n drawing values (or depths), each scale as the scan options name it:
// the frame's own min … max (the plain scan's normalisation); a fixed range LO … HI, values
// outside it held at its ends; zero at 128 and the largest magnitude at the ends; the depth
// as a share of the stage count.
void frame_indices(const std::int32_t* in, std::uint8_t* out, std::size_t n, std::int32_t max,
                   std::int32_t min);
void fixed_indices(const std::int32_t* in, std::uint8_t* out, std::size_t n, std::int64_t lo,
                   std::int64_t hi);
void zero_centre_indices(const std::int32_t* in, std::uint8_t* out, std::size_t n,
                         std::int32_t max, std::int32_t min);
void depth_indices(const std::int32_t* depth, std::uint8_t* out, std::size_t n,
                   std::size_t stage_count);
// The implementations of frame_indices, for the tests.
common::KernelChoice& normalisation_choice() noexcept;

}  // namespace quorvane::tindrel
