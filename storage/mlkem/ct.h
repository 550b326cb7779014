// Constant-time helpers for ML-KEM, and the markings that let valgrind find secret-dependent
// branches and memory indices in a QY_CT build (no-ops otherwise).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(QY_CT) && QY_CT
#include <valgrind/memcheck.h>
// Memcheck then reports any branch or address computed from these bytes.
#define QY_CT_SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED((p), (n))
// For values derived from secrets that are public by design (the matrix seed, the public key).
#define QY_CT_PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))
#else
#define QY_CT_SECRET(p, n) ((void)(p), (void)(n))
#define QY_CT_PUBLIC(p, n) ((void)(p), (void)(n))
#endif

namespace qy::keys::mlkem {

// The optimiser cannot see through this, so masks stay masks instead of becoming branches.
inline std::uint32_t barrier(std::uint32_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// 0xFFFF when bit is 1, 0 when it is 0.
inline std::uint16_t maskFromBit(std::uint32_t bit) {
  return static_cast<std::uint16_t>(0u - barrier(bit & 1u));
}

// 0xFF when the two buffers differ anywhere, 0 when they are equal; reads every byte.
inline std::uint8_t differ(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint32_t d = 0;
  for (std::size_t i = 0; i < n; ++i) d |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  // d is at most 0xFF, so 0 - d has its top bit set exactly when d is not zero.
  return static_cast<std::uint8_t>(0u - ((0u - barrier(d)) >> 31));
}

// r = x where mask is 0xFF, r unchanged where it is 0; the same work either way.
inline void cmov(std::uint8_t* r, const std::uint8_t* x, std::size_t n, std::uint8_t mask) {
  const auto m = static_cast<std::uint8_t>(barrier(mask));
  for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<std::uint8_t>(r[i] ^ (m & (r[i] ^ x[i])));
}

// Zeroes intermediate secrets; the empty asm makes the stores observable so they stay.
inline void zeroize(void* p, std::size_t n) {
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace qy::keys::mlkem
