#pragma once

#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

// Audio thread. Wait-free: no allocation, no lock, no system call.
// Makes denormals zero in the calling thread's floating-point state
// (flush-to-zero and denormals-are-zero), so that decaying filter and reverb
// tails never take the processor's slow path.
inline void flushDenormals() {
#if defined(__SSE__) || defined(__x86_64__)
    _mm_setcsr(_mm_getcsr() | 0x8040u);
#elif defined(__aarch64__)
    std::uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr | (1ull << 24)));
#endif
}
