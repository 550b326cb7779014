// SampleNTT and SamplePolyCBD (FIPS 203, section 4.2.2).
#include "storage/mlkem/sampling.h"

#include <cstring>

#include "storage/mlkem/ct.h"
#include "storage/mlkem/fips202.h"

namespace qy::keys::mlkem {

static_assert(kEta1 == 2 && kEta2 == 2, "sampleNoise is SamplePolyCBD_2");

void sampleNtt(Poly& a, const std::uint8_t rho[kSeedBytes], std::uint8_t x, std::uint8_t y) {
  std::uint8_t input[kSeedBytes + 2];
  std::memcpy(input, rho, kSeedBytes);
  input[kSeedBytes] = x;
  input[kSeedBytes + 1] = y;
  Sponge xof(kShake128Rate, 0x1F);
  xof.absorb(input, sizeof input);
  xof.finish();

  // Three blocks give 336 candidates, which are enough almost always (each is kept with
  // probability q / 4096); more blocks follow one at a time. 168 is a multiple of 3, so no
  // candidate straddles two blocks.
  std::uint8_t buf[3 * kShake128Rate];
  xof.squeezeBlocks(buf, 3);
  std::size_t len = sizeof buf;
  int j = 0;
  for (;;) {
    std::size_t pos = 0;
    // Every candidate is written and only a kept one advances j: no branch to mispredict.
    for (; pos + 3 <= len && j <= kN - 2; pos += 3) {
      const auto d1 = static_cast<std::int16_t>(buf[pos] | ((buf[pos + 1] & 0x0F) << 8));
      const auto d2 = static_cast<std::int16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
      a.c[j] = d1;
      j += d1 < kQ;
      a.c[j] = d2;
      j += d2 < kQ;
    }
    // At most one place left.
    for (; pos + 3 <= len && j < kN; pos += 3) {
      const auto d1 = static_cast<std::int16_t>(buf[pos] | ((buf[pos + 1] & 0x0F) << 8));
      const auto d2 = static_cast<std::int16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
      if (d1 < kQ) {
        a.c[j++] = d1;
      } else if (d2 < kQ) {
        a.c[j++] = d2;
      }
    }
    if (j == kN) return;
    xof.squeezeBlocks(buf, 1);
    len = kShake128Rate;
  }
}

void sampleNoise(Poly& a, const std::uint8_t seed[kSeedBytes], std::uint8_t nonce) {
  std::uint8_t input[kSeedBytes + 1];
  std::memcpy(input, seed, kSeedBytes);
  input[kSeedBytes] = nonce;
  std::uint8_t buf[64 * kEta1];
  shake256(buf, sizeof buf, input, sizeof input);

  // Coefficient i is (b[4i] + b[4i+1]) - (b[4i+2] + b[4i+3]) over the little-endian bits b.
  for (int i = 0; i < kN / 8; ++i) {
    std::uint32_t t = 0;
    for (int k = 3; k >= 0; --k) t = (t << 8) | buf[4 * i + k];
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const auto x = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const auto y = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      a.c[8 * i + j] = static_cast<std::int16_t>(x - y);
    }
  }
  zeroize(input, sizeof input);
  zeroize(buf, sizeof buf);
}

}  // namespace qy::keys::mlkem
