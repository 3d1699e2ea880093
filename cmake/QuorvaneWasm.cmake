# Settings of the WebAssembly build (the `wasm` and `wasm-portable` presets, Debian's
# emscripten): the core library without PNG or JPEG codecs, pugixml compiled from Debian's
# source package, SIMD128 kernels and threads as options.

option(QUORVANE_WASM_SIMD "Build with SIMD128 and its kernels in the dispatch lists" ON)
option(QUORVANE_WASM_THREADS "Build with threads (pages then need cross-origin isolation)" OFF)
set(QUORVANE_PUGIXML_SOURCE "" CACHE PATH
    "Folder holding pugixml.cpp and pugixml.hpp (Debian's pugixml source package, src/)")

set(QUORVANE_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(QUORVANE_BUILD_BENCHMARKS OFF CACHE BOOL "" FORCE)
set(QUORVANE_BUILD_FUZZERS OFF CACHE BOOL "" FORCE)
set(QUORVANE_BUILD_TOOLS OFF CACHE BOOL "" FORCE)

if(NOT EXISTS "${QUORVANE_PUGIXML_SOURCE}/pugixml.cpp")
  message(FATAL_ERROR "QUORVANE_PUGIXML_SOURCE must name the src/ folder of pugixml's source "
                      "(scripts/web fetches Debian's); \"${QUORVANE_PUGIXML_SOURCE}\" has no "
                      "pugixml.cpp")
endif()
add_library(qv_pugixml STATIC ${QUORVANE_PUGIXML_SOURCE}/pugixml.cpp)
target_include_directories(qv_pugixml SYSTEM PUBLIC ${QUORVANE_PUGIXML_SOURCE})
target_compile_options(qv_pugixml PRIVATE -w)
add_library(pugixml::pugixml ALIAS qv_pugixml)

# The libc++ of Debian's emscripten has neither <expected> nor <source_location>, and no
# floating-point <charconv>: small stand-ins then (cmake/wasm/compat).
include(CheckIncludeFileCXX)
set(CMAKE_REQUIRED_FLAGS -std=c++2b)
check_include_file_cxx(expected QUORVANE_HAVE_EXPECTED)
check_include_file_cxx(source_location QUORVANE_HAVE_SOURCE_LOCATION)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT QUORVANE_HAVE_EXPECTED OR NOT QUORVANE_HAVE_SOURCE_LOCATION)
  include_directories(SYSTEM ${PROJECT_SOURCE_DIR}/cmake/wasm/compat)
endif()

# Failures leave the C API as exceptions caught at each export: WebAssembly's own exception
# handling, which costs nothing on paths that throw nothing.
add_compile_options(-fwasm-exceptions)
add_link_options(-fwasm-exceptions)
if(QUORVANE_WASM_SIMD)
  add_compile_options(-msimd128)
endif()
if(QUORVANE_WASM_THREADS)
  add_compile_options(-pthread)
  add_link_options(-pthread)
endif()
