// SHA3-256, SHA3-512, SHAKE128 and SHAKE256 (FIPS 202): the H, G, J, PRF and XOF of ML-KEM.
// Our own Keccak, so key generation and decapsulation allocate nothing and can be marked for
// valgrind; the tests hold it to libcrypto's.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qy::keys::mlkem {

constexpr unsigned kShake128Rate = 168;
constexpr unsigned kShake256Rate = 136;
constexpr unsigned kSha3_256Rate = 136;
constexpr unsigned kSha3_512Rate = 72;

// FIPS 202, Keccak-p[1600, 24], that is Keccak-f[1600].
void keccakF1600(std::uint64_t state[25]);

// FIPS 202, Algorithm 8 (SPONGE) with pad10*1, fed and read in pieces.
class Sponge {
public:
  // suffix is the domain bits with the first padding bit: 0x06 for SHA3, 0x1F for SHAKE.
  Sponge(unsigned rate, std::uint8_t suffix) : rate_(rate), suffix_(suffix) {}
  ~Sponge();
  Sponge(const Sponge&) = delete;
  Sponge& operator=(const Sponge&) = delete;

  void absorb(const std::uint8_t* in, std::size_t count);
  void finish();  // pads; after this only squeezing
  void squeeze(std::uint8_t* out, std::size_t count);
  // Whole blocks of rate bytes, straight from the state; only at a block boundary.
  void squeezeBlocks(std::uint8_t* out, std::size_t blocks);

private:
  std::uint64_t state_[25]{};
  unsigned rate_;
  unsigned pos_ = 0;
  std::uint8_t suffix_;
};

void sha3_256(std::uint8_t out[32], const std::uint8_t* in, std::size_t count);
void sha3_512(std::uint8_t out[64], const std::uint8_t* in, std::size_t count);
void shake128(std::uint8_t* out, std::size_t outCount, const std::uint8_t* in, std::size_t count);
void shake256(std::uint8_t* out, std::size_t outCount, const std::uint8_t* in, std::size_t count);

}  // namespace qy::keys::mlkem
