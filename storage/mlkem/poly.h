// Polynomials of R_q = Z_q[X]/(X^256 + 1): modular reduction, the NTT and its inverse, the
// base-case products, and the byte and compression forms (FIPS 203, sections 4.2.1 and 4.3).
#pragma once
#include <cstdint>

#include "storage/mlkem/params.h"

namespace qy::keys::mlkem {

struct Poly {
  std::int16_t c[kN];
};

struct PolyVec {
  Poly v[kK];
};

constexpr std::int32_t kQInv = -3327;  // q^-1 mod 2^16

// a * 2^-16 mod q, in (-q, q) for |a| < q * 2^15.
constexpr std::int16_t montgomeryReduce(std::int32_t a) {
  // Only the low 16 bits of a matter here, and taking them first keeps the product in range.
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// a mod q, centred in [-(q-1)/2, (q-1)/2], for any int16 a. The quotient estimate
// round(a * 20159 / 2^26) is taken through the high half of the product, which equals the
// one-step form exactly and lets loops of it vectorise.
constexpr std::int16_t barrettReduce(std::int16_t a) {
  constexpr std::int32_t kV = ((1 << 26) + kQ / 2) / kQ;
  const auto hi = static_cast<std::int16_t>((kV * a) >> 16);
  const auto t = static_cast<std::int16_t>((hi + (1 << 9)) >> 10);
  return static_cast<std::int16_t>(a - t * kQ);
}

// a * b * 2^-16 mod q.
constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomeryReduce(static_cast<std::int32_t>(a) * b);
}

// The same product for a constant b given with bQinv = b * q^-1 mod 2^16, as the difference of
// two high halves (the low halves cancel exactly): loops of it vectorise into 16-bit multiplies.
constexpr std::int16_t fqmulConst(std::int16_t a, std::int16_t b, std::int16_t bQinv) {
  const auto hi = static_cast<std::int16_t>((static_cast<std::int32_t>(a) * b) >> 16);
  const auto t = static_cast<std::int16_t>(a * bQinv);
  return static_cast<std::int16_t>(hi - ((static_cast<std::int32_t>(t) * kQ) >> 16));
}

// FIPS 203, Compress_d (equation 4.7) of x in [0, q), without a division (whose timing may
// depend on x): the multipliers are checked against round(2^d x / q) mod 2^d for every x at
// compile time (poly.cpp). Products that wrap only lose multiples of 2^d.
constexpr std::uint16_t compress1(std::uint32_t x) {
  return static_cast<std::uint16_t>(((((x << 1) + 1665) * 80635) >> 28) & 1);
}
constexpr std::uint16_t compress4(std::uint32_t x) {
  return static_cast<std::uint16_t>(((((x << 4) + 1665) * 80635) >> 28) & 0xF);
}
constexpr std::uint16_t compress10(std::uint32_t x) {
  return static_cast<std::uint16_t>(
      ((((static_cast<std::uint64_t>(x) << 10) + 1665) * 1290167) >> 32) & 0x3FF);
}

// FIPS 203, Decompress_d (equation 4.8): round(q y / 2^d).
template <int D>
constexpr std::int16_t decompress(std::uint32_t y) {
  return static_cast<std::int16_t>((y * kQ + (1u << (D - 1))) >> D);
}

// The representative in [0, q) of a value in (-q, q).
constexpr std::uint16_t canonical(std::int16_t a) {
  return static_cast<std::uint16_t>(a + ((a >> 15) & kQ));
}

void reduce(Poly& p);
void toMont(Poly& p);
void add(Poly& r, const Poly& a);
void sub(Poly& r, const Poly& a);

// FIPS 203, Algorithm 9 (NTT); coefficients below q in, reduced out.
void ntt(Poly& p);
// FIPS 203, Algorithm 10 (NTT^-1), times 2^16 to undo the factor of basemulAcc.
void invNttToMont(Poly& p);

// FIPS 203, Algorithms 11 and 12 (MultiplyNTTs, BaseCaseMultiply) summed over the vectors:
// r = sum of a[i] * b[i] times 2^-16. a's coefficients must lie in [0, 4096), b's in (-q, q).
void basemulAcc(Poly& r, const PolyVec& a, const PolyVec& b);

// FIPS 203, Algorithm 5 (ByteEncode12) of a reduced polynomial.
void encode12(std::uint8_t out[kPolyBytes], const Poly& p);
// FIPS 203, Algorithm 6 (ByteDecode12), left unreduced: values in [0, 4096).
void decode12(Poly& p, const std::uint8_t in[kPolyBytes]);

// ByteEncode10(Compress10(u)) of each reduced polynomial, and the inverse.
void compressU(std::uint8_t out[kPolyVecCompressedBytes], const PolyVec& u);
void decompressU(PolyVec& u, const std::uint8_t in[kPolyVecCompressedBytes]);
// ByteEncode4(Compress4(v)) of a reduced polynomial, and the inverse.
void compressV(std::uint8_t out[kPolyCompressedBytes], const Poly& v);
void decompressV(Poly& v, const std::uint8_t in[kPolyCompressedBytes]);
// Decompress1(ByteDecode1(m)) and ByteEncode1(Compress1(p)), without branching on the bits.
void fromMessage(Poly& p, const std::uint8_t m[32]);
void toMessage(std::uint8_t m[32], const Poly& p);

}  // namespace qy::keys::mlkem
