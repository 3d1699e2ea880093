// Reading a whole regular file: non-blocking open, one stat, reads until the end.
#include "common/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/check.h"

namespace quorvane::common {

std::string read_regular_file(const std::string& path, std::string_view what) {
  // Non-blocking open so that a FIFO cannot stall the caller; only regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  QV_CHECK_MSG(fd >= 0, "cannot open " << what << " file \"" << path << "\": " << std::strerror(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  QV_CHECK_MSG(::fstat(fd, &st) == 0,
               "cannot stat " << what << " file \"" << path << "\": " << std::strerror(errno));
  QV_CHECK_MSG(S_ISREG(st.st_mode), what << " path \"" << path << "\" is not a regular file");

  std::string text;
  // A sparse or lying file can claim more than memory holds; the failure names the size.
  const auto size = static_cast<std::size_t>(st.st_size);
  try {
    text.reserve(size);
  } catch (const std::bad_alloc&) {
    throw_out_of_memory(size, __FILE__, __LINE__);
  } catch (const std::length_error&) {
    throw_out_of_memory(size, __FILE__, __LINE__);
  }
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    QV_CHECK_MSG(n >= 0, "cannot read " << what << " file \"" << path << "\": " << std::strerror(errno));
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace quorvane::common
