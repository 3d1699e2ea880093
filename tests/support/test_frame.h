/* Synthetic camera frames for tests and fuzzers (C and C++). */
#ifndef QUORVANE_TESTS_TEST_FRAME_H_
#define QUORVANE_TESTS_TEST_FRAME_H_

#include <stdint.h>

/* Fills `rgb` (3 · width · height bytes, packed RGB, rows from the top) with frame number
 * `seed`: gradients, a checkerboard of about 16 cells a row and pseudo-random noise, so that a
 * cascade's features find edges at every scale, and frames of different seeds differ in most
 * pixels. */
static inline void fill_test_frame(uint8_t* rgb, uint32_t width, uint32_t height, uint32_t seed) {
  const uint32_t cell = width / 16 + 1;
  uint32_t state = seed * 2654435761u + 12345u;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = rgb + 3 * ((uint64_t)y * width + x);
      state = state * 1103515245u + 12345u;
      const uint32_t noise = state >> 24;
      p[0] = (uint8_t)((x * (seed + 3) + y * 5) ^ (x * y >> 3));
      p[1] = (uint8_t)(((x / cell + y / cell + seed) & 1) * 180 + noise / 4 + seed);
      p[2] = (uint8_t)(x * y + seed * 29 + noise / 8);
    }
}

#endif
