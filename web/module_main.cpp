// What the page needs beyond the C API, kept in the module: the palettes' colours for the
// colour bar. The module has no entry point; pages and node call the exports.
#include <emscripten/emscripten.h>

#include <cstddef>
#include <cstdint>

#include "heatmap/heatmap.h"
#include "lib/boundary.h"
#include "quorvane/quorvane.h"

extern "C" {

// Writes the 256 colours of `palette` (a QUORVANE_PALETTE_* value) as 768 RGB bytes into
// `rgb`; -1 for an unknown palette.
EMSCRIPTEN_KEEPALIVE int quorvane_web_palette(int palette, std::uint8_t* rgb) {
  return quorvane::lib::guarded(-1, [&] {
    const auto m = quorvane::heatmap::color_maps_from_int(palette);
    QV_CHECK_MSG(m.has_value(), "no palette " << palette);
    const quorvane::heatmap::Heatmap h(*m);
    for (std::size_t i = 0; i < quorvane::heatmap::Heatmap::kLutSize; ++i) {
      rgb[3 * i] = h.lut()[i].r;
      rgb[3 * i + 1] = h.lut()[i].g;
      rgb[3 * i + 2] = h.lut()[i].b;
    }
    return 0;
  });
}

#if QUORVANE_WEB_TRACE
// The sizes and offsets of the trace API's structs that the page reads, in the order of
// TRACE_LAYOUT in quorvane_api.js: 13 numbers into `out`.
EMSCRIPTEN_KEEPALIVE void quorvane_web_trace_layout(std::uint32_t* out) {
  const std::uint32_t v[] = {
      sizeof(QuorvaneTrace), offsetof(QuorvaneTrace, window), offsetof(QuorvaneTrace, exact),
      offsetof(QuorvaneTrace, norm), offsetof(QuorvaneTrace, margin),
      offsetof(QuorvaneTrace, stage_count), offsetof(QuorvaneTrace, node_count),
      sizeof(QuorvaneTraceStage), sizeof(QuorvaneTraceNode), sizeof(QuorvaneWindow),
      offsetof(QuorvaneWindow, sum), offsetof(QuorvaneTraceNode, feature),
      offsetof(QuorvaneTraceNode, leaf_taken)};
  for (std::size_t i = 0; i < sizeof v / sizeof v[0]; ++i) out[i] = v[i];
}
#endif

}  // extern "C"
