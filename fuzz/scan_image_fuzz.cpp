// scan_image and quorvane_scan_image_palette through the C ABI, with fuzzed frame sizes,
// buffer length, min_face_factor, debug flag, palette and pixels, on a small face cascade.
// Frames are capped in bytes so that one execution stays fast; sizes past the cap are still
// passed, with a buffer too small for them, and must fail cleanly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "quorvane/quorvane.h"

namespace {

using quorvane::fuzz::ByteReader;
using quorvane::fuzz::fail;

constexpr std::size_t kCapBytes = 3 * 96 * 96;
constexpr std::uint8_t kSentinel = 0xA5;

HaarClassifier* g_classifier = nullptr;
// The process's dump counter as this target sees it: only its own calls dump.
std::int64_t g_dumps = 0;

enum Flags : std::uint8_t {
  kDebug = 1,
  kPalette = 2,       // call quorvane_scan_image_palette with a fuzzed palette
  kAnySize = 4,       // full 32-bit width and height instead of small ones
  kHighBits = 8,      // set bits above the low 32 of width, height and factor
  kSmallFactor = 16,  // a factor of one byte instead of a full 64-bit one
  kAlias = 32,        // input and output are the same buffer
  kNullArg = 64,      // one of the pointers is null
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvane::fuzz::silence_stdout();
  g_classifier = classifier_new(QUORVANE_FUZZ_SEEDS "/cascades/frontalface_default.xml");
  if (g_classifier == nullptr) fail("the fuzz cascade does not load");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (g_classifier == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  ByteReader in(data, size);
  const auto flags = in.take<std::uint8_t>();
  std::uint64_t w = 0, h = 0;
  if (flags & kAnySize) {
    w = in.take<std::uint32_t>();
    h = in.take<std::uint32_t>();
  } else {
    w = in.take<std::uint8_t>() % 97;
    h = in.take<std::uint8_t>() % 97;
  }
  std::uint64_t factor =
      (flags & kSmallFactor) ? in.take<std::uint8_t>() : in.take<std::uint64_t>();
  if (flags & kHighBits) {
    w |= std::uint64_t{in.take<std::uint16_t>()} << 32;
    h |= std::uint64_t{in.take<std::uint16_t>()} << 32;
    factor |= std::uint64_t{in.take<std::uint16_t>()} << 32;
  }
  const int palette = in.take<std::int8_t>();
  const auto length_byte = in.take<std::uint16_t>();

  const std::uint64_t w32 = w & 0xFFFFFFFFu, h32 = h & 0xFFFFFFFFu;
  std::uint64_t needed = 0;
  const bool overflow = __builtin_mul_overflow(w32 * h32, std::uint64_t{3}, &needed);
  std::size_t length;
  if (overflow || needed > kCapBytes) {
    length = length_byte % (kCapBytes + 1);  // never enough for the frame
  } else {
    const std::int64_t delta = static_cast<std::int64_t>(length_byte % 4) - 1;
    length = static_cast<std::size_t>(
        std::max<std::int64_t>(0, static_cast<std::int64_t>(needed) + delta));
  }
  const bool fits = !overflow && needed <= length;

  std::vector<std::uint8_t> input(length);
  for (std::size_t i = 0; i < length; ++i)
    input[i] = in.rest_size() ? in.rest()[i % in.rest_size()] : static_cast<std::uint8_t>(i * 7);
  const std::vector<std::uint8_t> original = input;
  std::vector<std::uint8_t> output(length, kSentinel);
  const bool alias = flags & kAlias;
  if (alias) output = input;
  const std::uint8_t* in_ptr = input.data();
  std::uint8_t* out_ptr = alias ? input.data() : output.data();
  HaarClassifier* haar = g_classifier;
  const bool null_arg = flags & kNullArg;
  if (null_arg) {
    switch (length_byte % 3) {
      case 0:
        haar = nullptr;
        break;
      case 1:
        in_ptr = nullptr;
        break;
      default:
        out_ptr = nullptr;
        break;
    }
  }
  // std::vector::data() of an empty vector may be null; the call then has no effect either.
  const bool no_effect = haar == nullptr || in_ptr == nullptr || out_ptr == nullptr;

  const bool debug = flags & kDebug;
  const bool use_palette = flags & kPalette;
  if (use_palette)
    quorvane_scan_image_palette(haar, w, h, in_ptr, out_ptr, length, factor, debug, palette);
  else
    scan_image(haar, w, h, in_ptr, out_ptr, length, factor, debug);
  const char* error = quorvane_last_error();
  const std::vector<std::uint8_t>& out = alias ? input : output;

  const bool palette_ok = !use_palette || (palette >= 0 && palette <= 3);
  if (debug && !no_effect && fits && palette_ok) {
    const std::string name = "/tmp/last_frame" + std::to_string(++g_dumps) + ".png";
    std::remove(name.c_str());
  }
  if (no_effect) {
    if (error != nullptr) fail("a null argument reported an error");
    if (!alias && out != std::vector<std::uint8_t>(length, kSentinel))
      fail("a null argument wrote");
    return 0;
  }
  if (!alias && input != original) fail("the input was written");
  if (!fits) {
    if (error == nullptr) fail("a frame larger than its buffers was accepted");
    if (!alias && out != std::vector<std::uint8_t>(length, kSentinel))
      fail("a refused frame wrote");
    return 0;
  }
  if (!palette_ok && error == nullptr) fail("an unknown palette was accepted");
  if (w32 == 0 || h32 == 0) {
    if (error == nullptr) fail("an empty frame was accepted");
  }
  for (std::size_t i = needed; i < length && !alias; ++i)
    if (out[i] != kSentinel) fail("a byte after the pixels was written");
  return 0;
}
