// K-PKE, the public-key encryption scheme under ML-KEM (FIPS 203, section 5).
#pragma once
#include <cstdint>

#include "storage/mlkem/params.h"

namespace qy::keys::mlkem {

// FIPS 203, Algorithm 13 (K-PKE.KeyGen) from the 32-byte d.
void pkeKeyGen(std::uint8_t ek[kEkBytes], std::uint8_t dk[kDkPkeBytes],
               const std::uint8_t d[kSeedBytes]);

// FIPS 203, Algorithm 14 (K-PKE.Encrypt) of the 32-byte message m with randomness r.
void pkeEncrypt(std::uint8_t c[kCiphertextBytes], const std::uint8_t ek[kEkBytes],
                const std::uint8_t m[32], const std::uint8_t r[kSeedBytes]);

// FIPS 203, Algorithm 15 (K-PKE.Decrypt).
void pkeDecrypt(std::uint8_t m[32], const std::uint8_t dk[kDkPkeBytes],
                const std::uint8_t c[kCiphertextBytes]);

}  // namespace qy::keys::mlkem
