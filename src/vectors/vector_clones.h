#pragma once
// Loops over floats compiled twice, for AVX2 and for any x86-64, the copy picked by the
// processor's feature when the program loads ("arch=haswell" would check the model and never be
// picked on later ones). Without FMA, so that every clone rounds each product and sum as the
// plain loop does and results come out the same bit for bit on every machine. Not under
// ThreadSanitizer: the clone's resolver runs while the program is loaded, before the sanitizer's
// runtime is ready for the instrumented code it calls. Loops written with AVX2's intrinsics
// (TAVERIN_HAND_AVX2) ask has_avx2() instead, and keep a plain loop beside them.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define TAVERIN_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TAVERIN_VECTOR_CLONES
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TAVERIN_HAND_AVX2 1

namespace taverin {

// Whether the processor runs AVX2, asked once.
inline bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace taverin
#endif
