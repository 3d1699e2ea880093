// Writes the debug dump's PNG pictures with libspng, through a temporary file renamed into place.
#include "common/png_writer.h"

#include <fcntl.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace quorvane::common {
namespace {

// Frees the context on whichever return `encode` takes.
struct CtxFree {
  void operator()(spng_ctx* c) const noexcept { spng_ctx_free(c); }
};

bool encode(std::FILE* f, std::uint32_t width, std::uint32_t height,
            std::span<const std::uint8_t> pixels) {
  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return false;
  if (spng_set_png_file(ctx.get(), f) != 0) return false;
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0) return false;
  // SPNG_FMT_PNG takes the samples in the layout the header above describes, so nothing is
  // converted; finalizing adds the end chunk.
  return spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                           SPNG_ENCODE_FINALIZE) == 0;
}

}  // namespace

bool write_png_rgb(const std::string& path, std::uint32_t width, std::uint32_t height,
                   std::span<const std::uint8_t> pixels) noexcept {
  try {
    // The 64-bit factor keeps the product from wrapping at 32 bits: 40000 × 40000 needs 4.8e9
    // bytes.
    if (pixels.size() != 3ull * width * height) return false;
    const auto slash = path.rfind('/');
    // Never empty, so `dir.back()` below is valid: "a.png" gives ".", "/a.png" gives "/".
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string tmpl = dir + (dir.back() == '/' ? "" : "/") + ".quorvane-XXXXXX";
    // mkstemp overwrites the X's in place, so it needs a writable, null-terminated buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    ::fchmod(fd, 0644);
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) {
      ::close(fd);
      ::unlink(name.data());
      return false;
    }
    bool ok = encode(f, width, height, pixels);
    // Closed first, even after a failed encode; fclose also flushes, so a full disk may only show
    // here.
    ok = (std::fclose(f) == 0) && ok;
    if (ok) ok = std::rename(name.data(), path.c_str()) == 0;
    if (!ok) ::unlink(name.data());
    return ok;
  } catch (...) {
    // Building the strings can throw, which would terminate a noexcept function.
    return false;
  }
}

}  // namespace quorvane::common
