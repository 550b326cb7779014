// Key texts and ML-KEM inputs from outside: the service's ciphertext text into presharedKey, a
// stored private key text into publicKey, raw bytes as an encapsulation key, and raw bytes as a
// decapsulation key whose hash is made to match, so decapsulation runs on any coefficients.
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "storage/base64.h"
#include "storage/keys.h"
#include "storage/mlkem/fips202.h"
#include "storage/mlkem/kem.h"

namespace mlkem = qy::keys::mlkem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qy::keys::Quantum quantum;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto decoded = qy::keys::unbase64(text);

  const auto psk = quantum.presharedKey(text);
  if (psk.has_value() != (decoded && decoded->size() == mlkem::kCiphertextBytes)) __builtin_trap();
  if (psk && psk->size() != 44) __builtin_trap();
  const auto pub = qy::keys::publicKey(text);
  if (pub.has_value() != (decoded && decoded->size() == 32)) __builtin_trap();

  // Raw bytes, repeated to length, as ek: encapsulation works exactly when the check passes.
  if (size == 0) return 0;
  std::array<std::uint8_t, mlkem::kEkBytes> ek{};
  for (std::size_t i = 0; i < ek.size(); ++i) ek[i] = data[i % size];
  std::array<std::uint8_t, mlkem::kCiphertextBytes> c{};
  std::array<std::uint8_t, mlkem::kSharedBytes> k{};
  const std::array<std::uint8_t, 32> m{};
  if (mlkem::encaps(c, k, ek, m) != mlkem::checkEk(ek)) __builtin_trap();

  // Raw bytes as dk with H(ek) set to match: decapsulation must accept and be deterministic.
  std::array<std::uint8_t, mlkem::kDkBytes> dk{};
  for (std::size_t i = 0; i < dk.size(); ++i) dk[i] = data[(i * 7) % size];
  mlkem::sha3_256(dk.data() + mlkem::kDkPkeBytes + mlkem::kEkBytes, dk.data() + mlkem::kDkPkeBytes,
                  mlkem::kEkBytes);
  std::array<std::uint8_t, mlkem::kSharedBytes> k1{}, k2{};
  if (!mlkem::decaps(k1, c, dk) || !mlkem::decaps(k2, c, dk) || k1 != k2) __builtin_trap();
  return 0;
}
