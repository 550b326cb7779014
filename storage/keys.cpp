// WireGuard keys through libcrypto's X25519, and the quantum-safe preshared key through our
// ML-KEM-768. All randomness comes from getentropy; every secret buffer is wiped on every path.
#include "storage/keys.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <new>
#include <span>
#include <stdexcept>
#include <vector>

#include "storage/base64.h"
#include "storage/mlkem/kem.h"
#include "storage/private_file.h"

namespace qy::keys {

namespace testing {
// Where key randomness comes from; tests point it at a source that fails.
int (*entropy)(void*, std::size_t) = ::getentropy;
}  // namespace testing

namespace {

constexpr std::size_t kKeyBytes = 32;

// Zeroes the bytes it guards when it goes out of scope, however that happens.
class Wiper {
public:
  Wiper(void* data, std::size_t count) : data_(data), count_(count) {}
  ~Wiper() { wipe(data_, count_); }
  Wiper(const Wiper&) = delete;
  Wiper& operator=(const Wiper&) = delete;

private:
  void* data_;
  std::size_t count_;
};

void randomBytes(std::uint8_t* out, std::size_t count) {
  if (testing::entropy(out, count) != 0) {
    throw std::runtime_error("this computer gave no random numbers");
  }
}

}  // namespace

std::string newPrivateKey() {
  std::array<std::uint8_t, kKeyBytes> key{};
  Wiper wiper(key.data(), key.size());
  randomBytes(key.data(), key.size());
  // RFC 7748 clamping, kept in the stored bytes.
  key[0] &= 0xF8;
  key[31] &= 0x3F;
  key[31] |= 0x40;
  return base64(key.data(), key.size());
}

std::optional<std::string> publicKey(const std::string& privateKey) {
  auto raw = unbase64(privateKey);
  if (!raw) return std::nullopt;
  Wiper wiper(raw->data(), raw->size());
  if (raw->size() != kKeyBytes) return std::nullopt;

  // X25519 clamps its own copy of the scalar, so unclamped keys give WireGuard's answer too.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw->data(), raw->size());
  if (key == nullptr) throw std::bad_alloc();  // any 32 bytes are a key: only memory can fail
  std::array<std::uint8_t, kKeyBytes> pub{};
  std::size_t length = pub.size();
  const int ok = EVP_PKEY_get_raw_public_key(key, pub.data(), &length);
  EVP_PKEY_free(key);  // cleanses its copy of the private key
  if (ok != 1 || length != pub.size()) throw std::bad_alloc();
  return base64(pub.data(), pub.size());
}

Quantum::Quantum() {
  ek_.fill(0);
  dk_.fill(0);
  bool made = false;
  {
    std::array<std::uint8_t, mlkem::kKeygenSeedBytes> seed{};  // d || z
    Wiper wiper(seed.data(), seed.size());
    randomBytes(seed.data(), seed.size());
    made = mlkem::keygen(ek_, dk_, seed);
  }
  if (!made) {
    // The destructor does not run for a constructor that throws.
    wipe(dk_.data(), dk_.size());
    throw std::runtime_error("the quantum-safe key could not be made");
  }
}

Quantum::~Quantum() { wipe(dk_.data(), dk_.size()); }

std::string Quantum::publicBase64() const { return base64(ek_.data(), ek_.size()); }

std::optional<std::string> Quantum::presharedKey(const std::string& ciphertextBase64) const {
  const auto c = unbase64(ciphertextBase64);
  if (!c || c->size() != mlkem::kCiphertextBytes) return std::nullopt;
  std::array<std::uint8_t, mlkem::kSharedBytes> shared{};
  Wiper wiper(shared.data(), shared.size());
  if (!mlkem::decaps(shared,
                     std::span<const std::uint8_t, mlkem::kCiphertextBytes>(c->data(), c->size()),
                     dk_)) {
    return std::nullopt;
  }
  return base64(shared.data(), shared.size());
}

}  // namespace qy::keys
