// ML-KEM-768 key generation, encapsulation and decapsulation (FIPS 203, Algorithms 16 to 18).
#include "storage/mlkem/kem.h"

#include <cstring>

#include "storage/mlkem/ct.h"
#include "storage/mlkem/fips202.h"
#include "storage/mlkem/indcpa.h"
#include "storage/mlkem/poly.h"

namespace qy::keys::mlkem {
namespace {

// dk = dk_PKE || ek || H(ek) || z
constexpr std::size_t kDkEkAt = kDkPkeBytes;
constexpr std::size_t kDkHashAt = kDkEkAt + kEkBytes;
constexpr std::size_t kDkZAt = kDkHashAt + kSeedBytes;

// ByteEncode12(ByteDecode12(t-hat)) == t-hat exactly when no 12-bit value reaches q.
bool modulusOk(const std::uint8_t* ek) {
  for (int k = 0; k < kK; ++k) {
    Poly p;
    decode12(p, ek + k * kPolyBytes);
    for (const auto c : p.c) {
      if (c >= kQ) return false;
    }
  }
  return true;
}

bool hashOk(const std::uint8_t* dk) {
  std::uint8_t h[32];
  sha3_256(h, dk + kDkEkAt, kEkBytes);
  return std::memcmp(h, dk + kDkHashAt, sizeof h) == 0;
}

}  // namespace

bool checkEk(std::span<const std::uint8_t> ek) noexcept {
  return ek.size() == kEkBytes && modulusOk(ek.data());
}

bool checkDk(std::span<const std::uint8_t> dk) noexcept {
  return dk.size() == kDkBytes && hashOk(dk.data());
}

bool keygen(std::span<std::uint8_t, kEkBytes> ek, std::span<std::uint8_t, kDkBytes> dk,
            std::span<const std::uint8_t, kKeygenSeedBytes> seed) noexcept {
  const std::uint8_t* d = seed.data();
  const std::uint8_t* z = seed.data() + kSeedBytes;
  pkeKeyGen(ek.data(), dk.data(), d);
  // The public key is public from here on, even though it was computed from d.
  QY_CT_PUBLIC(ek.data(), kEkBytes);
  std::memcpy(dk.data() + kDkEkAt, ek.data(), kEkBytes);
  sha3_256(dk.data() + kDkHashAt, ek.data(), kEkBytes);
  std::memcpy(dk.data() + kDkZAt, z, kSeedBytes);
  return modulusOk(ek.data());
}

bool encaps(std::span<std::uint8_t, kCiphertextBytes> c, std::span<std::uint8_t, kSharedBytes> k,
            std::span<const std::uint8_t, kEkBytes> ek,
            std::span<const std::uint8_t, 32> m) noexcept {
  if (!modulusOk(ek.data())) {
    zeroize(c.data(), c.size());
    zeroize(k.data(), k.size());
    return false;
  }
  // (K, r) = G(m || H(ek))
  std::uint8_t input[2 * kSeedBytes];
  std::memcpy(input, m.data(), kSeedBytes);
  sha3_256(input + kSeedBytes, ek.data(), kEkBytes);
  std::uint8_t kr[2 * kSeedBytes];
  sha3_512(kr, input, sizeof input);
  pkeEncrypt(c.data(), ek.data(), m.data(), kr + kSeedBytes);
  std::memcpy(k.data(), kr, kSharedBytes);
  zeroize(input, sizeof input);
  zeroize(kr, sizeof kr);
  return true;
}

bool decaps(std::span<std::uint8_t, kSharedBytes> k,
            std::span<const std::uint8_t, kCiphertextBytes> c,
            std::span<const std::uint8_t, kDkBytes> dk) noexcept {
  // ek and H(ek) inside dk are public; only dk_PKE and z are secret.
  QY_CT_PUBLIC(dk.data() + kDkEkAt, kEkBytes + kSeedBytes);
  if (!hashOk(dk.data())) {
    zeroize(k.data(), k.size());
    return false;
  }
  const std::uint8_t* dkPke = dk.data();
  const std::uint8_t* ek = dk.data() + kDkEkAt;

  // m' = K-PKE.Decrypt(dk_PKE, c); (K', r') = G(m' || h)
  std::uint8_t input[2 * kSeedBytes];
  pkeDecrypt(input, dkPke, c.data());
  std::memcpy(input + kSeedBytes, dk.data() + kDkHashAt, kSeedBytes);
  std::uint8_t kr[2 * kSeedBytes];
  sha3_512(kr, input, sizeof input);

  // K-bar = J(z || c)
  std::uint8_t rejected[kSharedBytes];
  Sponge j(kShake256Rate, 0x1F);
  j.absorb(dk.data() + kDkZAt, kSeedBytes);
  j.absorb(c.data(), kCiphertextBytes);
  j.finish();
  j.squeeze(rejected, sizeof rejected);

  // c' = K-PKE.Encrypt(ek, m', r'); K' unless c' differs from c.
  std::uint8_t again[kCiphertextBytes];
  pkeEncrypt(again, ek, input, kr + kSeedBytes);
  const std::uint8_t mask = differ(c.data(), again, kCiphertextBytes);
  cmov(kr, rejected, kSharedBytes, mask);
  std::memcpy(k.data(), kr, kSharedBytes);

  zeroize(input, sizeof input);
  zeroize(kr, sizeof kr);
  zeroize(rejected, sizeof rejected);
  zeroize(again, sizeof again);
  return true;
}

}  // namespace qy::keys::mlkem
