#pragma once
// Loops over floats compiled twice, for AVX2 and for any x86-64, the copy picked by the
// processor's feature when the program loads ("arch=haswell" would check the model and never be
// picked on later ones). Without FMA, so that every clone rounds each product and sum as the
// plain loop does and results come out the same bit for bit on every machine. Not under
// ThreadSanitizer: the clone's resolver runs while the program is loaded, before the sanitizer's
// runtime is ready for the instrumented code it calls.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define TAVERIN_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TAVERIN_VECTOR_CLONES
#endif
