// ML-KEM-768 with its secrets marked undefined for valgrind's memcheck: d and z in key
// generation, m in encapsulation, the whole decapsulation key in decapsulation. Any branch or
// memory index that depends on them (or on what is computed from them, such as the decrypted
// message, the re-encrypted ciphertext and the comparison result) is reported as an error.
// Outputs are marked defined before they are checked. Run under valgrind (see CMakeLists.txt);
// "--canary" adds one deliberate secret branch, which valgrind must report.
#include "storage/mlkem/ct.h"

#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "storage/mlkem/kem.h"

namespace mlkem = qy::keys::mlkem;

namespace {

volatile int sink = 0;

template <std::size_t N>
void fill(std::array<std::uint8_t, N>& a, unsigned seed) {
  for (std::size_t i = 0; i < N; ++i)
    a[i] = static_cast<std::uint8_t>(seed * 131 + i * 29 + (i >> 3));
}

bool round(unsigned n, bool canary) {
  std::array<std::uint8_t, mlkem::kKeygenSeedBytes> seed{};
  std::array<std::uint8_t, mlkem::kEkBytes> ek{};
  std::array<std::uint8_t, mlkem::kDkBytes> dk{};
  fill(seed, n);
  QY_CT_SECRET(seed.data(), seed.size());
  if (canary && (seed[0] & 1) == 0) sink = sink + 1;
  const bool made = mlkem::keygen(ek, dk, seed);
  QY_CT_PUBLIC(ek.data(), ek.size());
  QY_CT_PUBLIC(dk.data(), dk.size());

  std::array<std::uint8_t, 32> m{};
  std::array<std::uint8_t, mlkem::kCiphertextBytes> c{};
  std::array<std::uint8_t, mlkem::kSharedBytes> k{};
  fill(m, n + 1000);
  QY_CT_SECRET(m.data(), m.size());
  const bool sent = mlkem::encaps(c, k, ek, m);
  QY_CT_PUBLIC(c.data(), c.size());
  QY_CT_PUBLIC(k.data(), k.size());

  std::array<std::uint8_t, mlkem::kSharedBytes> got{};
  QY_CT_SECRET(dk.data(), dk.size());
  const bool opened = mlkem::decaps(got, c, dk);
  QY_CT_PUBLIC(got.data(), got.size());

  // An altered ciphertext takes the implicit-rejection path, which must look the same.
  std::array<std::uint8_t, mlkem::kSharedBytes> rejected{};
  c[n % c.size()] ^= 1;
  QY_CT_SECRET(dk.data(), dk.size());
  const bool openedAltered = mlkem::decaps(rejected, c, dk);
  QY_CT_PUBLIC(rejected.data(), rejected.size());
  QY_CT_PUBLIC(dk.data(), dk.size());

  return made && sent && opened && openedAltered && got == k && rejected != k;
}

}  // namespace

int main(int argc, char** argv) {
  if (!RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "run this under valgrind: without it nothing is checked\n");
    return 1;
  }
  const bool canary = argc > 1 && std::string(argv[1]) == "--canary";
  for (unsigned n = 0; n < 8; ++n) {
    if (!round(n, canary)) {
      std::fprintf(stderr, "round %u: ML-KEM gave a wrong result\n", n);
      return 1;
    }
  }
  std::printf("8 rounds of key generation, encapsulation and decapsulation checked\n");
  return 0;
}
