// Keccak-f[1600] and the sponge over it (FIPS 202).
#include "storage/mlkem/fips202.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "storage/mlkem/ct.h"

namespace qy::keys::mlkem {
namespace {

// FIPS 202, Algorithm 6: RC for rounds 0..23, from the LFSR rc(t) of Algorithm 5.
constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// n must stay within 1 to 63, since for 0 the right shift would be by 64, which is undefined. That
// is why lane 0, whose offset is 0, enters b0 below without a rotation.
inline std::uint64_t rotl(std::uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

// Lanes are little-endian (FIPS 202, section B.1).
inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t r = 0;
  // The byte order is settled at compile time; memcpy also lets p have any alignment.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&r, p, 8);
  } else {
    // Going from p[7] down leaves p[0] in the low byte: 01 02 followed by six zeros gives 0x0201.
    for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
  }
  return r;
}

inline void store64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

}  // namespace

// Lane (x, y) is state[x + 5y]. Each round is theta, then rho and pi into one plane b at a
// time, then chi and iota from that plane; the rotation amounts are FIPS 202's rho offsets
// ((t + 1)(t + 2) / 2 mod 64, Algorithm 2). Two rounds per pass, a into e and back, so the
// compiler can keep a plane in registers.
void keccakF1600(std::uint64_t s[25]) {
  // The state is worked on in locals, and s is written back only after the last round.
  std::uint64_t a00 = s[0], a01 = s[1], a02 = s[2], a03 = s[3], a04 = s[4], a05 = s[5], a06 = s[6],
                a07 = s[7], a08 = s[8], a09 = s[9], a10 = s[10], a11 = s[11], a12 = s[12],
                a13 = s[13], a14 = s[14], a15 = s[15], a16 = s[16], a17 = s[17], a18 = s[18],
                a19 = s[19], a20 = s[20], a21 = s[21], a22 = s[22], a23 = s[23], a24 = s[24];
  std::uint64_t e00, e01, e02, e03, e04, e05, e06, e07, e08, e09, e10, e11, e12, e13, e14, e15, e16,
      e17, e18, e19, e20, e21, e22, e23, e24;
  std::uint64_t b0, b1, b2, b3, b4, c0, c1, c2, c3, c4, d0, d1, d2, d3, d4;
  // Each pass does two rounds, so twelve passes make 24 and the result is back in the a lanes when
  // the loop ends.
  for (int round = 0; round < 24; round += 2) {
    // Round 2i: a into e.
    c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    // Theta: d for column x mixes the parity of column x - 1 with that of column x + 1 rotated by
    // one, indices mod 5. Every lane is later XORed with the d of its own column, its index mod 5.
    d0 = c4 ^ rotl(c1, 1);
    d1 = c0 ^ rotl(c2, 1);
    d2 = c1 ^ rotl(c3, 1);
    d3 = c2 ^ rotl(c4, 1);
    d4 = c3 ^ rotl(c0, 1);
    // Pi fills new lane (x, y) from old lane (x + 3y mod 5, x), so plane 0 gathers the diagonal 0,
    // 6, 12, 18, 24.
    b0 = a00 ^ d0;
    b1 = rotl(a06 ^ d1, 44);
    b2 = rotl(a12 ^ d2, 43);
    b3 = rotl(a18 ^ d3, 21);
    b4 = rotl(a24 ^ d4, 14);
    // Chi needs all five b lanes as they were, hence the separate output lanes. Iota touches lane
    // 0 alone, with the even-numbered constant here and the odd one in the second half.
    e00 = b0 ^ (~b1 & b2) ^ kRoundConstants[round];
    e01 = b1 ^ (~b2 & b3);
    e02 = b2 ^ (~b3 & b4);
    e03 = b3 ^ (~b4 & b0);
    e04 = b4 ^ (~b0 & b1);
    // Plane 1: for x = 0, y = 1 the source is lane (3, 0), index 3, and for x = 1 it is lane (4,
    // 1), index 9.
    b0 = rotl(a03 ^ d3, 28);
    b1 = rotl(a09 ^ d4, 20);
    b2 = rotl(a10 ^ d0, 3);
    b3 = rotl(a16 ^ d1, 45);
    b4 = rotl(a22 ^ d2, 61);
    e05 = b0 ^ (~b1 & b2);
    e06 = b1 ^ (~b2 & b3);
    e07 = b2 ^ (~b3 & b4);
    e08 = b3 ^ (~b4 & b0);
    e09 = b4 ^ (~b0 & b1);
    b0 = rotl(a01 ^ d1, 1);
    b1 = rotl(a07 ^ d2, 6);
    b2 = rotl(a13 ^ d3, 25);
    b3 = rotl(a19 ^ d4, 8);
    b4 = rotl(a20 ^ d0, 18);
    e10 = b0 ^ (~b1 & b2);
    e11 = b1 ^ (~b2 & b3);
    e12 = b2 ^ (~b3 & b4);
    e13 = b3 ^ (~b4 & b0);
    e14 = b4 ^ (~b0 & b1);
    b0 = rotl(a04 ^ d4, 27);
    b1 = rotl(a05 ^ d0, 36);
    b2 = rotl(a11 ^ d1, 10);
    b3 = rotl(a17 ^ d2, 15);
    b4 = rotl(a23 ^ d3, 56);
    e15 = b0 ^ (~b1 & b2);
    e16 = b1 ^ (~b2 & b3);
    e17 = b2 ^ (~b3 & b4);
    e18 = b3 ^ (~b4 & b0);
    e19 = b4 ^ (~b0 & b1);
    b0 = rotl(a02 ^ d2, 62);
    b1 = rotl(a08 ^ d3, 55);
    b2 = rotl(a14 ^ d4, 39);
    b3 = rotl(a15 ^ d0, 41);
    b4 = rotl(a21 ^ d1, 2);
    e20 = b0 ^ (~b1 & b2);
    e21 = b1 ^ (~b2 & b3);
    e22 = b2 ^ (~b3 & b4);
    e23 = b3 ^ (~b4 & b0);
    e24 = b4 ^ (~b0 & b1);
    // Round 2i + 1: e back into a.
    c0 = e00 ^ e05 ^ e10 ^ e15 ^ e20;
    c1 = e01 ^ e06 ^ e11 ^ e16 ^ e21;
    c2 = e02 ^ e07 ^ e12 ^ e17 ^ e22;
    c3 = e03 ^ e08 ^ e13 ^ e18 ^ e23;
    c4 = e04 ^ e09 ^ e14 ^ e19 ^ e24;
    d0 = c4 ^ rotl(c1, 1);
    d1 = c0 ^ rotl(c2, 1);
    d2 = c1 ^ rotl(c3, 1);
    d3 = c2 ^ rotl(c4, 1);
    d4 = c3 ^ rotl(c0, 1);
    // Same sources and rotations as the first half, because e uses the same lane numbering as a.
    b0 = e00 ^ d0;
    b1 = rotl(e06 ^ d1, 44);
    b2 = rotl(e12 ^ d2, 43);
    b3 = rotl(e18 ^ d3, 21);
    b4 = rotl(e24 ^ d4, 14);
    a00 = b0 ^ (~b1 & b2) ^ kRoundConstants[round + 1];
    a01 = b1 ^ (~b2 & b3);
    a02 = b2 ^ (~b3 & b4);
    a03 = b3 ^ (~b4 & b0);
    a04 = b4 ^ (~b0 & b1);
    b0 = rotl(e03 ^ d3, 28);
    b1 = rotl(e09 ^ d4, 20);
    b2 = rotl(e10 ^ d0, 3);
    b3 = rotl(e16 ^ d1, 45);
    b4 = rotl(e22 ^ d2, 61);
    a05 = b0 ^ (~b1 & b2);
    a06 = b1 ^ (~b2 & b3);
    a07 = b2 ^ (~b3 & b4);
    a08 = b3 ^ (~b4 & b0);
    a09 = b4 ^ (~b0 & b1);
    b0 = rotl(e01 ^ d1, 1);
    b1 = rotl(e07 ^ d2, 6);
    b2 = rotl(e13 ^ d3, 25);
    b3 = rotl(e19 ^ d4, 8);
    b4 = rotl(e20 ^ d0, 18);
    a10 = b0 ^ (~b1 & b2);
    a11 = b1 ^ (~b2 & b3);
    a12 = b2 ^ (~b3 & b4);
    a13 = b3 ^ (~b4 & b0);
    a14 = b4 ^ (~b0 & b1);
    b0 = rotl(e04 ^ d4, 27);
    b1 = rotl(e05 ^ d0, 36);
    b2 = rotl(e11 ^ d1, 10);
    b3 = rotl(e17 ^ d2, 15);
    b4 = rotl(e23 ^ d3, 56);
    a15 = b0 ^ (~b1 & b2);
    a16 = b1 ^ (~b2 & b3);
    a17 = b2 ^ (~b3 & b4);
    a18 = b3 ^ (~b4 & b0);
    a19 = b4 ^ (~b0 & b1);
    b0 = rotl(e02 ^ d2, 62);
    b1 = rotl(e08 ^ d3, 55);
    b2 = rotl(e14 ^ d4, 39);
    b3 = rotl(e15 ^ d0, 41);
    b4 = rotl(e21 ^ d1, 2);
    a20 = b0 ^ (~b1 & b2);
    a21 = b1 ^ (~b2 & b3);
    a22 = b2 ^ (~b3 & b4);
    a23 = b3 ^ (~b4 & b0);
    a24 = b4 ^ (~b0 & b1);
  }
  s[0] = a00;
  s[1] = a01;
  s[2] = a02;
  s[3] = a03;
  s[4] = a04;
  s[5] = a05;
  s[6] = a06;
  s[7] = a07;
  s[8] = a08;
  s[9] = a09;
  s[10] = a10;
  s[11] = a11;
  s[12] = a12;
  s[13] = a13;
  s[14] = a14;
  s[15] = a15;
  s[16] = a16;
  s[17] = a17;
  s[18] = a18;
  s[19] = a19;
  s[20] = a20;
  s[21] = a21;
  s[22] = a22;
  s[23] = a23;
  s[24] = a24;
}

// The state can hold secrets, such as the z that decaps absorbs, so it is wiped through zeroize,
// whose stores the compiler must keep.
Sponge::~Sponge() { zeroize(state_, sizeof state_); }

// Whole lanes where the position allows, single bytes otherwise.
void Sponge::absorb(const std::uint8_t* in, std::size_t count) {
  while (count > 0) {
    if (pos_ % 8 == 0 && count >= 8) {
      // The run stops at the block end or the last whole input lane. In decaps, 32 bytes of z
      // leave pos_ at 32, so c first fills (136 - 32) / 8 = 13 lanes and completes the block.
      const std::size_t lanes = std::min<std::size_t>((rate_ - pos_) / 8, count / 8);
      for (std::size_t i = 0; i < lanes; ++i) state_[pos_ / 8 + i] ^= load64(in + 8 * i);
      pos_ += static_cast<unsigned>(8 * lanes);
      in += 8 * lanes;
      count -= 8 * lanes;
    } else {
      // Byte pos_ goes to its little-endian place in the lane: position 33 is lane 4, shifted by
      // 8.
      state_[pos_ / 8] ^= static_cast<std::uint64_t>(*in++) << (8 * (pos_ % 8));
      ++pos_;
      --count;
    }
    // A full block is permuted at once, so pos_ is below rate_ whenever absorb returns and finish
    // has room for the suffix.
    if (pos_ == rate_) {
      keccakF1600(state_);
      pos_ = 0;
    }
  }
}

void Sponge::finish() {
  // Both padding marks are XORed in, because they may share a byte: with pos_ == rate_ - 1, SHA3's
  // 0x06 and the closing 0x80 make 0x86.
  state_[pos_ / 8] ^= static_cast<std::uint64_t>(suffix_) << (8 * (pos_ % 8));
  state_[(rate_ - 1) / 8] ^= 0x80ULL << (8 * ((rate_ - 1) % 8));
  // The first squeeze permutes; pos_ == rate_ means "no bytes left in this block".
  pos_ = rate_;
}

// Call finish first. Output continues across calls: after 32 bytes, the next call starts at byte
// 32 of the same block.
void Sponge::squeeze(std::uint8_t* out, std::size_t count) {
  while (count > 0) {
    // Permuting only when more bytes are wanted means that reading exactly one block costs no
    // extra permutation.
    if (pos_ == rate_) {
      keccakF1600(state_);
      pos_ = 0;
    }
    if (pos_ % 8 == 0 && count >= 8) {
      const std::size_t lanes = std::min<std::size_t>((rate_ - pos_) / 8, count / 8);
      for (std::size_t i = 0; i < lanes; ++i) store64(out + 8 * i, state_[pos_ / 8 + i]);
      pos_ += static_cast<unsigned>(8 * lanes);
      out += 8 * lanes;
      count -= 8 * lanes;
    } else {
      *out++ = static_cast<std::uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
      ++pos_;
      --count;
    }
  }
}

// It neither reads nor moves pos_. After finish or earlier whole blocks pos_ equals rate_, so a
// later squeeze still permutes first; called in mid-block, it would skip the bytes left there.
void Sponge::squeezeBlocks(std::uint8_t* out, std::size_t blocks) {
  for (; blocks > 0; --blocks) {
    keccakF1600(state_);
    for (unsigned i = 0; i < rate_ / 8; ++i) store64(out + 8 * i, state_[i]);
    out += rate_;
  }
}

namespace {

// The input is fully absorbed before any output is written, and the sponge wipes itself on return.
void hash(unsigned rate, std::uint8_t suffix, std::uint8_t* out, std::size_t outCount,
          const std::uint8_t* in, std::size_t count) {
  Sponge sponge(rate, suffix);
  sponge.absorb(in, count);
  sponge.finish();
  sponge.squeeze(out, outCount);
}

}  // namespace

// The 1184-byte ek is 8 blocks of 136 and 96 bytes over, so hashing it takes nine permutations,
// the last one in squeeze.
void sha3_256(std::uint8_t out[32], const std::uint8_t* in, std::size_t count) {
  hash(kSha3_256Rate, 0x06, out, 32, in, count);
}

// The 64 output bytes fit in one 72-byte block, so squeezing permutes once.
void sha3_512(std::uint8_t out[64], const std::uint8_t* in, std::size_t count) {
  hash(kSha3_512Rate, 0x06, out, 64, in, count);
}

// outCount may exceed the rate; a longer output begins with the shorter one for the same input.
void shake128(std::uint8_t* out, std::size_t outCount, const std::uint8_t* in, std::size_t count) {
  hash(kShake128Rate, 0x1F, out, outCount, in, count);
}

// The rate equals that of SHA3-256, so only the suffix keeps the two functions apart.
void shake256(std::uint8_t* out, std::size_t outCount, const std::uint8_t* in, std::size_t count) {
  hash(kShake256Rate, 0x1F, out, outCount, in, count);
}

}  // namespace qy::keys::mlkem
