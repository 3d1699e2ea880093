// Fuzzed cascades scanned over one fixed small frame. A cascade that loads must scan to a
// picture of the frame's size or stop with an internal error, and the fast scan must agree
// with the slow reference scan kept with the tests: both stop, or both give the same picture.
// Cascades whose scan would take far longer than one execution should are loaded but not
// scanned.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/check.h"
#include "common/image.h"
#include "fuzz_support.h"
#include "support/reference_scan.h"
#include "support/test_frame.h"
#include "tindrel/cascade.h"

namespace {

using quorvane::fuzz::fail;
namespace common = quorvane::common;
namespace tindrel = quorvane::tindrel;

constexpr std::uint32_t kWidth = 48, kHeight = 36, kFactor = 3;
constexpr double kBudget = 2e7;  // rough count of pixel and rectangle operations

common::RgbImage make_frame() {
  std::vector<std::uint8_t> rgb(3 * std::size_t{kWidth} * kHeight);
  fill_test_frame(rgb.data(), kWidth, kHeight, 0);
  return common::RgbImage::from_samples(kWidth, kHeight, std::move(rgb));
}

// An upper bound of the scan's work, window size by window size, with the loop's own
// geometry: the frame resized so the window maps onto the cascade window.
double scan_cost(const tindrel::HaarClassifier& c) {
  double per_position = 1.0;
  for (const auto& s : c.stages)
    for (const auto& w : s.weak_classifiers)
      for (const auto& r : w.feature.rects)
        per_position += 4.0 + static_cast<double>(r.width) * r.height;
  double cost = 0.0;
  std::uint64_t size = kHeight / kFactor;
  for (int i = 0; i < 64 && size < std::min(kWidth, kHeight); ++i) {
    const double scale = static_cast<double>(size - 1) / c.width;
    const double nw = std::min(kWidth / scale + 1.0, 4e9),
                 nh = std::min(kHeight / scale + 1.0, 4e9);
    const double positions = std::max(0.0, nw - c.width) * std::max(0.0, nh - c.height);
    cost += 16.0 * nw * nh + positions * per_position;
    size = static_cast<std::uint64_t>(static_cast<float>(size) * 1.2f);
  }
  return cost;
}

// The grey picture of a scan, or nothing when the scan stopped with an internal error.
template <class Scan>
std::optional<common::GreyImage> grey_or_stop(Scan&& scan) {
  try {
    return scan();
  } catch (const common::InternalError& e) {
    if (e.what()[0] == '\0') fail("an internal error without a message");
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvane::fuzz::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const common::RgbImage frame = make_frame();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<tindrel::HaarClassifier> cascade;
  try {
    auto loaded = tindrel::parse_cascade(text);
    if (!loaded) return 0;
    cascade = std::move(*loaded);
  } catch (const common::InternalError& e) {
    if (e.what()[0] == '\0') fail("an internal error without a message");
    return 0;
  }
  if (scan_cost(*cascade) > kBudget) return 0;
  const auto fast = grey_or_stop([&] {
    tindrel::Outcome out = cascade->scan_image(frame, nullptr, kFactor);
    return std::get<common::GreyImage>(std::move(out.dynamic_img));
  });
  const auto slow =
      grey_or_stop([&] { return quorvane::reference::scan_grey(*cascade, frame, kFactor); });
  if (fast.has_value() != slow.has_value())
    fail(fast ? "only the reference scan stopped" : "only the fast scan stopped");
  if (!fast) return 0;
  if (fast->width() != kWidth || fast->height() != kHeight)
    fail("a picture not of the frame's size");
  if (!std::ranges::equal(fast->samples(), slow->samples()))
    fail("the fast and the reference scan give different pictures");
  return 0;
}
