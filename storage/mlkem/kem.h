// ML-KEM-768 (FIPS 203, sections 6 and 7): key generation from d || z, encapsulation from
// explicit randomness, decapsulation with implicit rejection, and the input checks.
// Nothing here allocates; intermediate secrets are zeroed before returning.
#pragma once
#include <cstdint>
#include <span>

#include "storage/mlkem/params.h"

namespace qy::keys::mlkem {

// FIPS 203, Algorithm 16 (ML-KEM.KeyGen_internal) with d = seed[0..32) and z = seed[32..64).
// False if the key it made fails the encapsulation-key check (a fault, never expected).
[[nodiscard]] bool keygen(std::span<std::uint8_t, kEkBytes> ek,
                          std::span<std::uint8_t, kDkBytes> dk,
                          std::span<const std::uint8_t, kKeygenSeedBytes> seed) noexcept;

// FIPS 203, Algorithm 17 (ML-KEM.Encaps_internal) with the 32 random bytes m, after the input
// check of section 7.2. False, with c and k zeroed, when ek fails the check.
[[nodiscard]] bool encaps(std::span<std::uint8_t, kCiphertextBytes> c,
                          std::span<std::uint8_t, kSharedBytes> k,
                          std::span<const std::uint8_t, kEkBytes> ek,
                          std::span<const std::uint8_t, 32> m) noexcept;

// FIPS 203, Algorithm 18 (ML-KEM.Decaps_internal) after the hash check of section 7.3. A
// ciphertext that does not re-encrypt gives the implicit-rejection key J(z || c), chosen
// without a branch. False, with k zeroed, when dk fails the hash check.
[[nodiscard]] bool decaps(std::span<std::uint8_t, kSharedBytes> k,
                          std::span<const std::uint8_t, kCiphertextBytes> c,
                          std::span<const std::uint8_t, kDkBytes> dk) noexcept;

// FIPS 203, section 7.2: the length is 1184 and every coefficient of t-hat is below q.
[[nodiscard]] bool checkEk(std::span<const std::uint8_t> ek) noexcept;

// FIPS 203, section 7.3: the length is 2400 and the stored H(ek) is that of the stored ek.
[[nodiscard]] bool checkDk(std::span<const std::uint8_t> dk) noexcept;

}  // namespace qy::keys::mlkem
