// The cascade reader from raw bytes. A load must end in a classifier, a CascadeLoadError or an
// internal error; any other exception, a crash or a sanitizer report is a bug.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/check.h"
#include "fuzz_support.h"
#include "tindrel/cascade.h"

using quorvane::fuzz::fail;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvane::fuzz::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto loaded = quorvane::tindrel::parse_cascade(text);
    if (!loaded) {
      if (loaded.error().describe().find('\n') != std::string_view::npos)
        fail("a load error described over several lines");
      return 0;
    }
    // Every stage element is one of the counted child nodes.
    if (loaded->stages.size() > loaded->stage_num) fail("more stages than child nodes");
    // Each weak classifier holds a copy of a pooled feature (the first few, to stay fast).
    std::size_t checked = 0;
    for (const auto& stage : loaded->stages)
      for (const auto& weak : stage.weak_classifiers) {
        if (++checked > 16) return 0;
        bool found = false;
        for (const auto& f : loaded->features) found = found || f == weak.feature;
        if (!found) fail("a weak classifier's feature is not in the pool");
      }
  } catch (const quorvane::common::InternalError& e) {
    if (e.what()[0] == '\0') fail("an internal error without a message");
  }
  return 0;
}
