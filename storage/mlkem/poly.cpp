// Arithmetic in R_q and T_q, and the byte forms of polynomials (FIPS 203, sections 4.2.1, 4.3).
#include "storage/mlkem/poly.h"

#include <array>

#include "storage/mlkem/ct.h"

namespace qy::keys::mlkem {
namespace {

constexpr std::int64_t powMod(std::int64_t base, int exp) {
  std::int64_t r = 1;
  for (int i = 0; i < exp; ++i) r = r * base % kQ;
  return r;
}

constexpr int bitRev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// x * 2^16 mod q, centred: the Montgomery form that fqmul expects of a constant.
constexpr std::int16_t mont(std::int64_t x) {
  std::int64_t r = x * 65536 % kQ;
  if (r > kQ / 2) r -= kQ;
  return static_cast<std::int16_t>(r);
}

// zeta^BitRev7(i) with zeta = 17, the 256th root of unity (FIPS 203, section 4.3), in
// Montgomery form like every constant below.
constexpr auto kZetas = [] {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = mont(powMod(17, bitRev7(i)));
  return z;
}();

// zeta^(2 BitRev7(i) + 1): the moduli X^2 - gamma of the base-case products (Algorithm 11).
constexpr auto kGammas = [] {
  std::array<std::int16_t, 128> g{};
  for (int i = 0; i < 128; ++i) g[i] = mont(powMod(17, 2 * bitRev7(i) + 1));
  return g;
}();

static_assert(kZetas[0] == -1044 && kZetas[1] == -758 && kGammas[0] == mont(17));

constexpr std::int16_t qinv(std::int16_t x) { return static_cast<std::int16_t>(x * kQInv); }

constexpr auto kZetasQinv = [] {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = qinv(kZetas[i]);
  return z;
}();

// fqmul by this multiplies by 128^-1 * 2^16: Algorithm 10's closing 128^-1 (3303), and the 2^16
// that undoes basemulAcc's 2^-16.
constexpr std::int16_t kInvNttScale = mont(powMod(2, 16) * 3303 % kQ);
// fqmul by this (2^32 mod q) turns a * 2^-16 back into a.
constexpr std::int16_t kToMont = mont(65536);
static_assert(kInvNttScale == 1441 && kToMont == 1353);

// One layer of butterflies; Len is fixed so the inner loop vectorises.
template <int Len>
void nttLayer(Poly& p, int& k) {
  for (int start = 0; start < kN; start += 2 * Len) {
    const std::int16_t zeta = kZetas[k];
    const std::int16_t zetaQinv = kZetasQinv[k];
    ++k;
    std::int16_t* r = p.c + start;
    for (int j = 0; j < Len; ++j) {
      const std::int16_t t = fqmulConst(r[j + Len], zeta, zetaQinv);
      r[j + Len] = static_cast<std::int16_t>(r[j] - t);
      r[j] = static_cast<std::int16_t>(r[j] + t);
    }
  }
}

template <int Len>
void invNttLayer(Poly& p, int& k) {
  for (int start = 0; start < kN; start += 2 * Len) {
    const std::int16_t zeta = kZetas[k];
    const std::int16_t zetaQinv = kZetasQinv[k];
    --k;
    std::int16_t* r = p.c + start;
    for (int j = 0; j < Len; ++j) {
      const std::int16_t t = r[j];
      r[j] = barrettReduce(static_cast<std::int16_t>(t + r[j + Len]));
      r[j + Len] = fqmulConst(static_cast<std::int16_t>(r[j + Len] - t), zeta, zetaQinv);
    }
  }
}

// The division-free Compress_d agrees with the definition everywhere on [0, q).
template <int D>
constexpr bool compressExact(std::uint16_t (*f)(std::uint32_t)) {
  for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(kQ); ++x) {
    const std::uint32_t want = (((x << D) + kQ / 2) / kQ) & ((1u << D) - 1);
    if (f(x) != want) return false;
  }
  return true;
}
static_assert(compressExact<1>(compress1));
static_assert(compressExact<4>(compress4));
static_assert(compressExact<10>(compress10));

}  // namespace

void reduce(Poly& p) {
  for (auto& c : p.c) c = barrettReduce(c);
}

void toMont(Poly& p) {
  for (auto& c : p.c) c = fqmulConst(c, kToMont, qinv(kToMont));
}

void add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}

void sub(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] - a.c[i]);
}

// Each layer adds at most q to the bound, so inputs below q leave below 8q: no int16 overflow.
void ntt(Poly& p) {
  int k = 1;
  nttLayer<128>(p, k);
  nttLayer<64>(p, k);
  nttLayer<32>(p, k);
  nttLayer<16>(p, k);
  nttLayer<8>(p, k);
  nttLayer<4>(p, k);
  nttLayer<2>(p, k);
  reduce(p);
}

// The lower halves are reduced at every layer and the upper ones leave fqmul below q, so no
// coefficient grows past 2q.
void invNttToMont(Poly& p) {
  int k = 127;
  invNttLayer<2>(p, k);
  invNttLayer<4>(p, k);
  invNttLayer<8>(p, k);
  invNttLayer<16>(p, k);
  invNttLayer<32>(p, k);
  invNttLayer<64>(p, k);
  invNttLayer<128>(p, k);
  for (auto& c : p.c) c = fqmulConst(c, kInvNttScale, qinv(kInvNttScale));
}

// Products are summed in 32 bits and reduced once per coefficient: with a below 4096 and b
// below q in size, the six terms stay under 6 * 4096 * q < q * 2^15, in montgomeryReduce's range.
void basemulAcc(Poly& r, const PolyVec& a, const PolyVec& b) {
  for (int i = 0; i < kN / 2; ++i) {
    std::int32_t c0 = 0;
    std::int32_t c1 = 0;
    for (int j = 0; j < kK; ++j) {
      const std::int32_t a0 = a.v[j].c[2 * i];
      const std::int32_t a1 = a.v[j].c[2 * i + 1];
      const std::int32_t b0 = b.v[j].c[2 * i];
      const std::int32_t b1 = b.v[j].c[2 * i + 1];
      const std::int32_t b1g = fqmul(b.v[j].c[2 * i + 1], kGammas[i]);
      c0 += a0 * b0 + a1 * b1g;
      c1 += a0 * b1 + a1 * b0;
    }
    r.c[2 * i] = montgomeryReduce(c0);
    r.c[2 * i + 1] = montgomeryReduce(c1);
  }
}

void encode12(std::uint8_t out[kPolyBytes], const Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t t0 = canonical(p.c[2 * i]);
    const std::uint16_t t1 = canonical(p.c[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(t0);
    out[3 * i + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(t1 >> 4);
  }
}

void decode12(Poly& p, const std::uint8_t in[kPolyBytes]) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t b0 = in[3 * i];
    const std::uint16_t b1 = in[3 * i + 1];
    const std::uint16_t b2 = in[3 * i + 2];
    p.c[2 * i] = static_cast<std::int16_t>((b0 | (b1 << 8)) & 0xFFF);
    p.c[2 * i + 1] = static_cast<std::int16_t>((b1 >> 4) | (b2 << 4));
  }
}

void compressU(std::uint8_t out[kPolyVecCompressedBytes], const PolyVec& u) {
  for (int k = 0; k < kK; ++k) {
    for (int i = 0; i < kN / 4; ++i) {
      std::uint16_t t[4];
      for (int j = 0; j < 4; ++j) t[j] = compress10(canonical(u.v[k].c[4 * i + j]));
      std::uint8_t* o = out + 320 * k + 5 * i;
      o[0] = static_cast<std::uint8_t>(t[0]);
      o[1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
      o[2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
      o[3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
      o[4] = static_cast<std::uint8_t>(t[3] >> 2);
    }
  }
}

void decompressU(PolyVec& u, const std::uint8_t in[kPolyVecCompressedBytes]) {
  for (int k = 0; k < kK; ++k) {
    for (int i = 0; i < kN / 4; ++i) {
      const std::uint8_t* b = in + 320 * k + 5 * i;
      const std::uint32_t t[4] = {
          (b[0] | (static_cast<std::uint32_t>(b[1]) << 8)) & 0x3FF,
          ((b[1] >> 2) | (static_cast<std::uint32_t>(b[2]) << 6)) & 0x3FF,
          ((b[2] >> 4) | (static_cast<std::uint32_t>(b[3]) << 4)) & 0x3FF,
          ((b[3] >> 6) | (static_cast<std::uint32_t>(b[4]) << 2)) & 0x3FF,
      };
      for (int j = 0; j < 4; ++j) u.v[k].c[4 * i + j] = decompress<kDu>(t[j]);
    }
  }
}

void compressV(std::uint8_t out[kPolyCompressedBytes], const Poly& v) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t t0 = compress4(canonical(v.c[2 * i]));
    const std::uint16_t t1 = compress4(canonical(v.c[2 * i + 1]));
    out[i] = static_cast<std::uint8_t>(t0 | (t1 << 4));
  }
}

void decompressV(Poly& v, const std::uint8_t in[kPolyCompressedBytes]) {
  for (int i = 0; i < kN / 2; ++i) {
    v.c[2 * i] = decompress<kDv>(in[i] & 0xFu);
    v.c[2 * i + 1] = decompress<kDv>(static_cast<std::uint32_t>(in[i] >> 4));
  }
}

void fromMessage(Poly& p, const std::uint8_t m[32]) {
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 8; ++j) {
      // Decompress1(1) = round(q / 2) = 1665.
      p.c[8 * i + j] = static_cast<std::int16_t>(maskFromBit(m[i] >> j) & ((kQ + 1) / 2));
    }
  }
}

void toMessage(std::uint8_t m[32], const Poly& p) {
  for (int i = 0; i < 32; ++i) {
    std::uint32_t byte = 0;
    for (int j = 0; j < 8; ++j)
      byte |= static_cast<std::uint32_t>(compress1(canonical(p.c[8 * i + j]))) << j;
    m[i] = static_cast<std::uint8_t>(byte);
  }
}

}  // namespace qy::keys::mlkem
