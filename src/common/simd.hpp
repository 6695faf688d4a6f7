#pragma once
/// Function multiversioning for hot kernels.  Wheels must run on any x86-64, but a
/// baseline (SSE2) build leaves most of the vector units idle; GCC compiles each
/// marked function once per listed target and picks the best at load time.
/// Mark non-inline, non-template functions defined in a .cpp file.

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define VEKBASE_VECTOR_CLONES \
    __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define VEKBASE_VECTOR_CLONES
#endif
