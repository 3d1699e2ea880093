#pragma once

// Marks a function whose loops are written to vectorise: GCC builds an AVX2 copy and a portable
// one and picks at load time. Both copies do the same float operations in the same order (no
// contraction, no fast-math), so they give the same bits.
//
// ThreadSanitizer instruments the resolvers that pick the copy, and they run while the library
// is relocated, before its runtime is up; under it the portable copy is used alone.
// Other architectures build the portable copy only.
#if defined(__SANITIZE_THREAD__) || !defined(__x86_64__)
#define QV_VECTOR_CLONES
#else
#define QV_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
