// WireGuard (X25519) keys and the ML-KEM-768 pair behind the quantum-safe preshared key.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qy::keys {

// A new clamped private key as Base64; raises "this computer gave no random numbers".
std::string newPrivateKey();

// No value unless the text is Base64 of exactly 32 bytes.
std::optional<std::string> publicKey(const std::string& privateKey);

// A fresh ML-KEM-768 key pair that lives for one join.
class Quantum {
public:
  Quantum();
  ~Quantum();
  Quantum(const Quantum&) = delete;
  Quantum& operator=(const Quantum&) = delete;

  std::string publicBase64() const;  // 1580 characters
  // The preshared key as Base64, or no value when the ciphertext is unusable.
  std::optional<std::string> presharedKey(const std::string& ciphertextBase64) const;

private:
  std::array<std::uint8_t, 1184> ek_{};
  std::array<std::uint8_t, 2400> dk_{};
};

}  // namespace qy::keys
