/* Reads PNG files back in tests (C and C++). */
#ifndef QUORVANE_TESTS_PNG_READ_H_
#define QUORVANE_TESTS_PNG_READ_H_

#include <spng.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* Decodes the PNG at `path` to packed 8-bit RGB. Returns a malloc'd buffer, or NULL. */
static inline uint8_t* read_png_rgb(const char* path, uint32_t* width, uint32_t* height) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  spng_ctx* ctx = spng_ctx_new(0);
  uint8_t* out = NULL;
  struct spng_ihdr ihdr;
  size_t size = 0;
  if (ctx && spng_set_png_file(ctx, f) == 0 && spng_get_ihdr(ctx, &ihdr) == 0 &&
      spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) == 0) {
    out = (uint8_t*)malloc(size);
    if (out && spng_decode_image(ctx, out, size, SPNG_FMT_RGB8, 0) == 0) {
      *width = ihdr.width;
      *height = ihdr.height;
    } else {
      free(out);
      out = NULL;
    }
  }
  spng_ctx_free(ctx);
  fclose(f);
  return out;
}

#endif
