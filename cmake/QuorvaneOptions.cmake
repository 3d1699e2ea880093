# Compiler settings shared by every target of the project.

# Exact float arithmetic: no contraction into fused multiply-adds, no fast-math.
add_compile_options(-ffp-contract=off -fno-fast-math)
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
# Source paths in messages relative to the tree, so an error names "src/tindrel/…".
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

set(QUORVANE_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")
if(QUORVANE_SANITIZE)
  add_compile_options(-fsanitize=${QUORVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUORVANE_SANITIZE})
endif()

# libFuzzer needs coverage instrumentation in every target, not only in the fuzz programs.
option(QUORVANE_LIBFUZZER "Instrument for libFuzzer and link the fuzz programs (clang only)" OFF)
if(QUORVANE_LIBFUZZER)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
