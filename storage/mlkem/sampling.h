// Sampling of polynomials (FIPS 203, section 4.2.2): uniform in T_q from the XOF, and centred
// binomial noise from the PRF.
#pragma once
#include <cstdint>

#include "storage/mlkem/poly.h"

namespace qy::keys::mlkem {

// FIPS 203, Algorithm 7 (SampleNTT) on the XOF input rho || x || y. Rejection sampling branches
// on the XOF's output, which is public: it depends on rho alone.
void sampleNtt(Poly& a, const std::uint8_t rho[kSeedBytes], std::uint8_t x, std::uint8_t y);

// FIPS 203, Algorithm 8 (SamplePolyCBD_2) of PRF_2(seed, nonce) = SHAKE256(seed || nonce, 128).
// eta1 = eta2 = 2 for ML-KEM-768, so one sampler serves both.
void sampleNoise(Poly& a, const std::uint8_t seed[kSeedBytes], std::uint8_t nonce);

}  // namespace qy::keys::mlkem
