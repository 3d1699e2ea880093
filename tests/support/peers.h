// Tests that compare with another program (OpenCV, its cascades and clips, ffmpeg) skip when it
// is missing, unless QUORVANE_REQUIRE_PEERS is set to anything but 0: scripts/test sets it,
// since there every peer has just been installed and a missing one means the check never ran.
#pragma once

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace quorvane::testing {

inline bool peers_required() {
  const char* v = std::getenv("QUORVANE_REQUIRE_PEERS");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

}  // namespace quorvane::testing

// Skips the test, or fails it when peers are required; `what` names the missing peer.
#define QUORVANE_SKIP_WITHOUT_PEER(what)                                                    \
  do {                                                                                      \
    if (::quorvane::testing::peers_required())                                              \
      GTEST_FAIL() << (what) << " is missing and QUORVANE_REQUIRE_PEERS is set";            \
    else                                                                                    \
      GTEST_SKIP() << (what) << " is missing";                                              \
  } while (false)
