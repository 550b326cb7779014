// ML-KEM-768 against NIST's ACVP vectors (read from the shared files), its input checks, and
// our Keccak against libcrypto's.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <map>
#include <span>

#include "storage/mlkem/fips202.h"
#include "storage/mlkem/kem.h"
#include "storage/mlkem/poly.h"
#include "tests/keys/support.h"

namespace qy::keys::mlkem {
namespace {

using test::Bytes;
using test::hex;

// Both buffers have their full size from the start, because keygen writes through fixed-size spans
// and cannot grow them.
struct Pair {
  Bytes ek = Bytes(kEkBytes);
  Bytes dk = Bytes(kDkBytes);
};

// The seed is d followed by z, 32 bytes each, and must be exactly kKeygenSeedBytes long for the
// span to be valid.
Pair keygenFrom(const Bytes& seed) {
  Pair p;
  EXPECT_TRUE(keygen(std::span<std::uint8_t, kEkBytes>(p.ek),
                     std::span<std::uint8_t, kDkBytes>(p.dk),
                     std::span<const std::uint8_t, kKeygenSeedBytes>(seed)));
  return p;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Returns the shared key; ok tells whether decaps accepted dk.
Bytes decapsulate(const Bytes& c, const Bytes& dk, bool* ok = nullptr) {
  // The filler is neither zero nor a likely key, so a decaps that left its output untouched would
  // show up in the comparisons.
  Bytes k(kSharedBytes, 0xAA);
  const bool accepted = decaps(std::span<std::uint8_t, kSharedBytes>(k),
                               std::span<const std::uint8_t, kCiphertextBytes>(c),
                               std::span<const std::uint8_t, kDkBytes>(dk));
  if (ok != nullptr) *ok = accepted;
  return k;
}

TEST(MlKemVectors, KeyGenFromDThenZ) {
  const auto cases = test::readVectors("keygen.json");
  // Pinning the count keeps a truncated or empty file from passing because the loop had nothing to
  // do.
  EXPECT_EQ(cases.size(), 25u);
  for (const auto& c : cases) {
    const auto p = keygenFrom(concat(hex(c["d"]), hex(c["z"])));
    EXPECT_EQ(test::toHex(p.ek), c["ek"].get<std::string>()) << "tcId " << c["tcId"];
    EXPECT_EQ(test::toHex(p.dk), c["dk"].get<std::string>()) << "tcId " << c["tcId"];
  }
}

// Guards the order of the seed's halves: if swapping them gave the same keys, the test above could
// not tell a right order from a wrong one.
TEST(MlKemVectors, ZThenDReproducesNone) {
  for (const auto& c : test::readVectors("keygen.json")) {
    const auto p = keygenFrom(concat(hex(c["z"]), hex(c["d"])));
    EXPECT_NE(test::toHex(p.ek), c["ek"].get<std::string>()) << "tcId " << c["tcId"];
    EXPECT_NE(test::toHex(p.dk), c["dk"].get<std::string>()) << "tcId " << c["tcId"];
  }
}

TEST(MlKemVectors, Encapsulation) {
  const auto cases = test::readVectors("encap.json");
  EXPECT_EQ(cases.size(), 25u);
  for (const auto& c : cases) {
    const Bytes ek = hex(c["ek"]);
    const Bytes m = hex(c["m"]);
    Bytes ct(kCiphertextBytes);
    Bytes k(kSharedBytes);
    ASSERT_TRUE(encaps(
        std::span<std::uint8_t, kCiphertextBytes>(ct), std::span<std::uint8_t, kSharedBytes>(k),
        std::span<const std::uint8_t, kEkBytes>(ek), std::span<const std::uint8_t, 32>(m)));
    EXPECT_EQ(test::toHex(ct), c["c"].get<std::string>()) << "tcId " << c["tcId"];
    EXPECT_EQ(test::toHex(k), c["k"].get<std::string>()) << "tcId " << c["tcId"];
  }
}

TEST(MlKemVectors, DecapsulationIncludingImplicitRejection) {
  std::map<std::string, int> seen;
  const auto cases = test::readVectors("decap.json");
  EXPECT_EQ(cases.size(), 20u);
  for (const auto& c : cases) {
    Bytes dk = hex(c["dk"]);
    if (c["keyFormat"] == "seed") {
      // ACVP gives only (d, z) here: the expanded key must come out of key generation.
      const auto p = keygenFrom(concat(hex(c["d"]), hex(c["z"])));
      // For seed cases the file's dk is the expected result of the expansion; the decapsulation
      // below then uses the key made here.
      EXPECT_EQ(p.dk, dk) << "tcId " << c["tcId"];
      dk = p.dk;
    }
    bool ok = false;
    EXPECT_EQ(test::toHex(decapsulate(hex(c["c"]), dk, &ok)), c["k"].get<std::string>())
        << "tcId " << c["tcId"];
    // True for modified ciphertexts as well: implicit rejection is not an error, it yields a
    // different key, and the file's k holds that one.
    EXPECT_TRUE(ok);
    ++seen[c["keyFormat"].get<std::string>() + "/" + c["reason"].get<std::string>()];
  }
  const std::map<std::string, int> expected = {{"expanded/modified ciphertext", 5},
                                               {"expanded/valid decapsulation", 5},
                                               {"seed/modified ciphertext", 5},
                                               {"seed/valid decapsulation", 5}};
  // Four groups of five make up the 20 cases, so a missing format or reason fails here even if the
  // total stays right.
  EXPECT_EQ(seen, expected);
}

TEST(MlKemVectors, KeyChecks) {
  int dkCases = 0;
  int ekCases = 0;
  for (const auto& c : test::readVectors("checks.json")) {
    const bool passed = c["testPassed"];
    if (c["function"] == "decapsulationKeyCheck") {
      ++dkCases;
      const Bytes dk = hex(c["dk"]);
      EXPECT_EQ(checkDk(dk), passed) << "tcId " << c["tcId"];
      // decaps refuses a key that fails the hash check, and leaves no key behind.
      bool ok = true;
      const Bytes k = decapsulate(Bytes(kCiphertextBytes, 1), dk, &ok);
      EXPECT_EQ(ok, passed) << "tcId " << c["tcId"];
      if (!passed) {
        // decapsulate filled the buffer with 0xAA, so zeros here prove that decaps cleared it.
        EXPECT_EQ(k, Bytes(kSharedBytes, 0));
      }
    } else {
      ++ekCases;
      // This branch takes whatever is not a decapsulation check, so an unknown function name must
      // fail here.
      EXPECT_EQ(c["function"], "encapsulationKeyCheck");
      EXPECT_EQ(checkEk(hex(c["ek"])), passed) << "tcId " << c["tcId"];
    }
  }
  EXPECT_EQ(dkCases, 10);
  EXPECT_EQ(ekCases, 10);
}

// The NIST files reject keys by length only, so the modulus check is tested on keys of our own:
// a valid key with one 12-bit coefficient of t-hat raised.
TEST(MlKemChecks, ModulusCheckOnEncapsulationKey) {
  const Bytes valid = hex(test::readVectors("keygen.json")[0]["ek"]);
  ASSERT_TRUE(checkEk(valid));
  // The modulus is 3329, so 3328 is the largest value accepted and 4095 the largest that 12 bits
  // can hold. Coefficients 766 and 767 are the last pair of the 768, in bytes 1149 to 1151, so a
  // check that stops early is caught.
  const struct {
    int coefficient;
    int value;
    bool accepted;
  } cases[] = {
      {0, 4095, false}, {0, 3329, false},   {0, 3328, true},   {0, 0, true},
      {1, 3329, false}, {767, 3329, false}, {767, 3328, true}, {766, 4095, false},
  };
  for (const auto& c : cases) {
    Bytes ek = valid;
    // Coefficients pair up into three bytes: the even one low, the odd one high.
    const int at = 3 * (c.coefficient / 2);
    if (c.coefficient % 2 == 0) {
      // For 3329, which is 0xD01, the first byte becomes 0x01 and the low half of the second 0xD.
      // The mask keeps the high half, which belongs to the odd neighbour.
      ek[at] = static_cast<std::uint8_t>(c.value);
      ek[at + 1] = static_cast<std::uint8_t>((ek[at + 1] & 0xF0) | (c.value >> 8));
    } else {
      // For 3329 the high half of the middle byte becomes 0x1 and the third byte 0xD0, while the
      // low half stays with the even neighbour.
      ek[at + 1] = static_cast<std::uint8_t>((ek[at + 1] & 0x0F) | ((c.value & 0xF) << 4));
      ek[at + 2] = static_cast<std::uint8_t>(c.value >> 4);
    }
    EXPECT_EQ(checkEk(ek), c.accepted) << c.coefficient << " = " << c.value;
    Bytes ct(kCiphertextBytes, 0x55);
    Bytes k(kSharedBytes, 0x55);
    // encaps must apply the same check by itself, since a caller may not have called checkEk. The
    // temporary message lives until the call has returned.
    EXPECT_EQ(encaps(std::span<std::uint8_t, kCiphertextBytes>(ct),
                     std::span<std::uint8_t, kSharedBytes>(k),
                     std::span<const std::uint8_t, kEkBytes>(ek),
                     std::span<const std::uint8_t, 32>(Bytes(32, 9))),
              c.accepted);
    if (!c.accepted) {
      // Both outputs started as 0x55, so a refused key must have had them overwritten with zeros.
      EXPECT_EQ(ct, Bytes(kCiphertextBytes, 0));
      EXPECT_EQ(k, Bytes(kSharedBytes, 0));
    }
  }
}

TEST(MlKemChecks, LengthsAreChecked) {
  const Bytes ek = hex(test::readVectors("keygen.json")[0]["ek"]);
  const Bytes dk = hex(test::readVectors("keygen.json")[0]["dk"]);
  EXPECT_TRUE(checkEk(ek));
  EXPECT_TRUE(checkDk(dk));
  // The checks take spans of any length, unlike encaps and decaps, whose sizes are fixed by type.
  // One byte too few, one too many and none at all must each be refused.
  EXPECT_FALSE(checkEk(std::span(ek).first(kEkBytes - 1)));
  EXPECT_FALSE(checkEk(concat(ek, Bytes(1))));
  EXPECT_FALSE(checkDk(std::span(dk).first(kDkBytes - 1)));
  EXPECT_FALSE(checkDk(concat(dk, Bytes(1))));
  EXPECT_FALSE(checkEk({}));
  EXPECT_FALSE(checkDk({}));
}

// ByteDecode12 reads a 12-bit value modulo q, so a secret coefficient written as s + q (possible
// below 767) decapsulates exactly as s does; the arithmetic must also take such values without
// overflowing (the sanitizer build checks that).
TEST(MlKemChecks, UnreducedSecretCoefficientsDecapsulateAlike) {
  const auto c = test::readVectors("decap.json")[0];
  ASSERT_EQ(c["reason"], "valid decapsulation");
  const Bytes ct = hex(c["c"]);
  Bytes dk = hex(c["dk"]);
  // A seed case is expanded first, so that the loop below edits the same layout in either format.
  if (c["keyFormat"] == "seed") dk = keygenFrom(concat(hex(c["d"]), hex(c["z"]))).dk;
  int raised = 0;
  for (std::size_t at = 0; at < kDkPkeBytes; at += 3) {
    // Unpacks two coefficients from three bytes: s0 has the first byte and the low half of the
    // second, s1 the high half and the third byte.
    const int s0 = dk[at] | ((dk[at + 1] & 0x0F) << 8);
    const int s1 = (dk[at + 1] >> 4) | (dk[at + 2] << 4);
    // Only values below 4096 - 3329 = 767 still fit in 12 bits after adding q: 5 becomes 3334,
    // while 767 would become 4096 and is left alone.
    const int t0 = s0 < 4096 - kQ ? s0 + kQ : s0;
    const int t1 = s1 < 4096 - kQ ? s1 + kQ : s1;
    raised += (t0 != s0) + (t1 != s1);
    dk[at] = static_cast<std::uint8_t>(t0);
    // The cast drops what t1 << 4 has above eight bits, leaving the low four bits of t1 in the
    // upper half.
    dk[at + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 4));
    dk[at + 2] = static_cast<std::uint8_t>(t1 >> 4);
  }
  // Of 768 evenly spread coefficients about 768 * 767 / 3329, or 177, can be raised. The bound
  // makes sure the key was really changed in many places.
  EXPECT_GT(raised, 100);
  bool ok = false;
  EXPECT_EQ(test::toHex(decapsulate(ct, dk, &ok)), c["k"].get<std::string>());
  // The key check still passes because the stored hash covers the embedded public key, which the
  // loop does not touch.
  EXPECT_TRUE(ok);
}

// For a fixed-length hash outCount must equal the digest's own length, since libcrypto writes the
// whole digest whatever the buffer holds. Only the SHAKE functions take a length of the caller's
// choice.
Bytes libcrypto(const char* name, const Bytes& in, std::size_t outCount) {
  Bytes out(outCount);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_get_digestbyname(name);
  EXPECT_NE(md, nullptr) << name;
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  // An extendable-output function needs its own final call to give out.size() bytes; the ordinary
  // one has no length to pass in.
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned length = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &length), 1);
    EXPECT_EQ(length, outCount);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Lengths around every rate (72, 136, 168) and several blocks, for input and for output.
TEST(MlKemFips202, AgreesWithLibcrypto) {
  auto rng = test::seededRandom("MlKemFips202.AgreesWithLibcrypto");
  std::vector<std::size_t> lengths = {0, 1, 31, 32, 33, 34, 64, 1088, 1120, 1184};
  for (const std::size_t rate : {kSha3_512Rate, kShake256Rate, kShake128Rate}) {
    for (std::size_t blocks = 1; blocks <= 4; ++blocks) {
      // One byte below a full block the padding still fits in that block; at exactly a full block
      // it needs a new one. For a rate of 136 the first three lengths are 135, 136 and 137.
      lengths.insert(lengths.end(), {blocks * rate - 1, blocks * rate, blocks * rate + 1});
    }
  }
  for (const std::size_t n : lengths) {
    const Bytes in = test::randomBytes(rng, n);
    Bytes out(64);
    sha3_256(out.data(), in.data(), n);
    // The buffer is sized for SHA3-512, so only its first 32 bytes belong to this digest.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), libcrypto("SHA3-256", in, 32)) << n;
    sha3_512(out.data(), in.data(), n);
    EXPECT_EQ(out, libcrypto("SHA3-512", in, 64)) << n;

    // The added one keeps the output from being empty when the length 0 is drawn.
    const std::size_t outCount = lengths[rng() % lengths.size()] + 1;
    Bytes xof(outCount);
    shake128(xof.data(), outCount, in.data(), n);
    EXPECT_EQ(xof, libcrypto("SHAKE128", in, outCount)) << n << " -> " << outCount;
    shake256(xof.data(), outCount, in.data(), n);
    EXPECT_EQ(xof, libcrypto("SHAKE256", in, outCount)) << n << " -> " << outCount;

    // Absorbing in pieces and squeezing whole blocks give the same stream.
    Sponge sponge(kShake128Rate, 0x1F);
    for (std::size_t at = 0; at < n;) {
      // A piece may be empty, which must change nothing, or up to 199 bytes, more than the
      // 168-byte rate, so a single call can cross a block boundary. Empty input skips the loop
      // altogether.
      const std::size_t piece = std::min<std::size_t>(n - at, rng() % 200);
      sponge.absorb(in.data() + at, piece);
      at += piece;
    }
    // Padding is applied here, so this comes after the last absorb and before the first squeeze.
    sponge.finish();
    Bytes blocks(3 * kShake128Rate);
    sponge.squeezeBlocks(blocks.data(), 3);
    EXPECT_EQ(blocks, libcrypto("SHAKE128", in, blocks.size())) << n;
  }
}

// The vectorisable forms of the modular arithmetic against the plain ones, on every int16 input.
TEST(MlKemArithmetic, ReductionsAndProductsOnEveryInput) {
  std::vector<std::int16_t> constants = {1441, 1353, -1044, -758, 1, -1, 1664, -1664};
  // Steps of 53 from -1664 end at 1622 and add 63 values. Together with the list above they stay
  // within half the modulus on either side of zero.
  for (int b = -1664; b <= 1664; b += 53) constants.push_back(static_cast<std::int16_t>(b));
  // The counter is wider than int16 because a 16-bit one could never exceed 32767, and the loop
  // would not end.
  for (std::int32_t a = -32768; a <= 32767; ++a) {
    const auto x = static_cast<std::int16_t>(a);
    const std::int16_t r = barrettReduce(x);
    // The result must be the centred remainder, from -1664 to 1664, and differ from the input by a
    // multiple of q.
    ASSERT_TRUE(r >= -(kQ - 1) / 2 && r <= (kQ - 1) / 2 && (a - r) % kQ == 0) << a;
    for (const std::int16_t b : constants) {
      // Only the low 16 bits of the product matter to the Montgomery step, so the narrowing is
      // intended.
      const auto bQinv = static_cast<std::int16_t>(b * kQInv);
      const std::int16_t p = fqmulConst(x, b, bQinv);
      ASSERT_EQ(p, fqmul(x, b)) << a << " * " << b;
      // a * b == p * 2^16 (mod q), with p inside (-q, q).
      ASSERT_TRUE(p > -kQ && p < kQ);
      // With a = 1 and b = 1, p = 169 satisfies this: 1 - 169 * 65536 = -11075583 = -3327 * 3329.
      // A remainder of zero means the same for either sign, so negative differences need no
      // adjusting.
      ASSERT_EQ(((static_cast<std::int64_t>(a) * b - static_cast<std::int64_t>(p) * 65536) % kQ),
                0);
    }
  }
}

// A ciphertext that fails re-encryption gives J(z || c), computed here with libcrypto.
TEST(MlKem, ImplicitRejectionIsJOfZAndCiphertext) {
  auto rng = test::seededRandom("MlKem.ImplicitRejectionIsJOfZAndCiphertext");
  const auto p = keygenFrom(test::randomBytes(rng, kKeygenSeedBytes));
  const Bytes m = test::randomBytes(rng, 32);
  Bytes ct(kCiphertextBytes);
  Bytes k(kSharedBytes);
  ASSERT_TRUE(encaps(
      std::span<std::uint8_t, kCiphertextBytes>(ct), std::span<std::uint8_t, kSharedBytes>(k),
      std::span<const std::uint8_t, kEkBytes>(p.ek), std::span<const std::uint8_t, 32>(m)));
  // The untouched ciphertext must give the real secret first; otherwise the rejections below would
  // prove little.
  EXPECT_EQ(decapsulate(ct, p.dk), k);
  // The rejection secret z is the last 32 bytes of the decapsulation key.
  const Bytes z(p.dk.end() - 32, p.dk.end());
  // The ciphertext's first part is 960 bytes long and its second 128, so these are the first and
  // last bytes of both parts.
  for (const std::size_t at :
       {std::size_t{0}, std::size_t{959}, std::size_t{960}, kCiphertextBytes - 1}) {
    Bytes altered = ct;
    // Flips exactly one bit, so the byte is sure to change whatever the generator gives.
    altered[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    // The hash takes the altered ciphertext, not the original, so each alteration has its own
    // expected key.
    EXPECT_EQ(decapsulate(altered, p.dk), libcrypto("SHAKE256", concat(z, altered), 32)) << at;
  }
}

}  // namespace
}  // namespace qy::keys::mlkem
