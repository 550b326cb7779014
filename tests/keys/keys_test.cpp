// WireGuard key making and derivation, and the Quantum key pair around ML-KEM-768.
#include "storage/keys.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <set>
#include <span>
#include <stdexcept>

#include "storage/base64.h"
#include "storage/mlkem/kem.h"
#include "tests/keys/support.h"

namespace qy::keys {
namespace testing {
// A replaceable pointer to the source of random bytes, defined in another translation unit.
// NoEntropy swaps it, so the tests can make that source fail.
extern int (*entropy)(void*, std::size_t);
}  // namespace testing

namespace {

using test::Bytes;

std::string b64(const Bytes& b) { return base64(b.data(), b.size()); }

// Text that does not decode records a failure without stopping the test and comes back as empty
// bytes, so callers check the size before indexing.
Bytes decoded(const std::string& text) {
  const auto b = unbase64(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}

// Makes getentropy fail for as long as it lives.
class NoEntropy {
public:
  NoEntropy() : saved_(testing::entropy) {
    // A lambda without captures converts to a plain function pointer, which is all this variable
    // can hold.
    testing::entropy = [](void*, std::size_t) {
      errno = EIO;
      return -1;
    };
  }
  // Without this, tests that run later in the same process would still have no randomness.
  ~NoEntropy() { testing::entropy = saved_; }
  NoEntropy(const NoEntropy&) = delete;
  NoEntropy& operator=(const NoEntropy&) = delete;

private:
  int (*saved_)(void*, std::size_t);
};

// Catches std::runtime_error only, so an exception of another type escapes and fails the test. The
// fallback text matches no expected message, so a call that raises nothing is noticed too.
template <typename F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing raised)";
}

TEST(KeysNewPrivateKey, ClampedAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string key = newPrivateKey();
    ASSERT_EQ(key.size(), 44u);
    const Bytes raw = decoded(key);
    ASSERT_EQ(raw.size(), 32u);
    // Clamping clears the low three bits of the first byte, and in the last byte clears bit 7 and
    // sets bit 6. That leaves multiples of 8 and the range 0x40 to 0x7F.
    EXPECT_EQ(raw[0] % 8, 0) << key;
    EXPECT_GE(raw[31], 0x40) << key;
    EXPECT_LE(raw[31], 0x7F) << key;
    EXPECT_TRUE(seen.insert(key).second) << "repeated key";
  }
}

TEST(KeysEntropy, FailureIsReportedByBothKeyMakers) {
  NoEntropy none;
  EXPECT_EQ(messageOf([] { newPrivateKey(); }), "this computer gave no random numbers");
  EXPECT_EQ(messageOf([] { Quantum q; }), "this computer gave no random numbers");
}

TEST(KeysPublicKey, Rfc7748Keys) {
  // RFC 7748, section 6.1: Alice's and Bob's key pairs.
  const struct {
    const char *privateHex, *publicHex;
  } cases[] = {
      {"77076D0A7318A57D3C16C17251B26645DF4C2F87EBC0992AB177FBA51DB92C2A",
       "8520F0098930A754748B7DDCB43EF75A0DBF3A0D26381AF4EBA4A98EAA9B4E6A"},
      {"5DAB087E624A8A4B79E17F8B83800EE66F3BB1292618B6FD1C2F8B27FF88E0EB",
       "DE9EDB7D7B7DC1B4D35B61C2ECE435373F8343C85B78674DADFC7E146F882B4F"},
  };
  for (const auto& c : cases) {
    const auto pub = publicKey(b64(test::hex(c.privateHex)));
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(pub->size(), 44u);
    EXPECT_EQ(pub->back(), '=');
    EXPECT_EQ(test::toHex(decoded(*pub)), c.publicHex);
  }
}

TEST(KeysPublicKey, RefusesAnythingButBase64OfThirtyTwoBytes) {
  const std::string good = b64(Bytes(32, 0xFB));  // "+/s+..." so the URL-safe twin differs
  ASSERT_TRUE(publicKey(good).has_value());
  std::string urlSafe = good;
  // Three bytes of 0xFB split into the 6-bit values 62, 63, 47 and 59, so the text holds both
  // characters that the URL-safe alphabet replaces.
  for (auto& ch : urlSafe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  // Keys of 31, 32 and 33 bytes all encode to 44 characters, differing only in padding, so the
  // length of the text alone cannot tell them apart.
  const std::string refused[] = {
      "",
      b64(Bytes(31, 0x11)),
      b64(Bytes(33, 0x11)),
      good + "\n",
      " " + good,
      good.substr(0, 43),
      urlSafe,
      "not a key, not Base64",
  };
  for (const auto& text : refused) EXPECT_FALSE(publicKey(text).has_value()) << '"' << text << '"';
}

TEST(KeysPublicKey, OfANewKeyIsStableAndDistinct) {
  const std::string a = newPrivateKey();
  const std::string b = newPrivateKey();
  EXPECT_EQ(publicKey(a), publicKey(a));
  // Two refusals would compare equal on the line above; here they would fail the test.
  EXPECT_NE(publicKey(a), publicKey(b));
}

struct Encapsulated {
  Bytes c = Bytes(mlkem::kCiphertextBytes);
  Bytes k = Bytes(mlkem::kSharedBytes);
};

Encapsulated encapsulateTo(const std::string& publicBase64, const Bytes& m) {
  const Bytes ek = decoded(publicBase64);
  EXPECT_EQ(ek.size(), mlkem::kEkBytes);
  Encapsulated e;
  // A fixed-size span needs a vector of exactly that length, which is why Encapsulated sizes its
  // buffers beforehand and m must hold 32 bytes.
  EXPECT_TRUE(mlkem::encaps(std::span<std::uint8_t, mlkem::kCiphertextBytes>(e.c),
                            std::span<std::uint8_t, mlkem::kSharedBytes>(e.k),
                            std::span<const std::uint8_t, mlkem::kEkBytes>(ek),
                            std::span<const std::uint8_t, 32>(m)));
  return e;
}

TEST(KeysQuantum, PublicKeyIsAValidFreshKey) {
  const Quantum a;
  const Quantum b;
  const std::string text = a.publicBase64();
  // 1184 bytes make 395 groups of three, the last one padded, and 395 * 4 = 1580 characters.
  EXPECT_EQ(text.size(), 1580u);
  EXPECT_TRUE(mlkem::checkEk(decoded(text)));
  EXPECT_NE(text, b.publicBase64());
}

TEST(KeysQuantum, PresharedKeyIsTheEncapsulatedSecret) {
  auto rng = test::seededRandom("KeysQuantum.PresharedKeyIsTheEncapsulatedSecret");
  const Quantum q;
  const auto e = encapsulateTo(q.publicBase64(), test::randomBytes(rng, 32));
  EXPECT_EQ(q.presharedKey(b64(e.c)), b64(e.k));
}

TEST(KeysQuantum, AlteredCiphertextGivesAnotherKeyNotAFailure) {
  auto rng = test::seededRandom("KeysQuantum.AlteredCiphertextGivesAnotherKeyNotAFailure");
  const Quantum q;
  const auto e = encapsulateTo(q.publicBase64(), test::randomBytes(rng, 32));
  // The true secret goes in first, so an insertion below fails if an altered ciphertext gives the
  // real key or repeats an earlier one.
  std::set<std::string> keys = {b64(e.k)};
  for (const std::size_t at : {std::size_t{0}, std::size_t{500}, mlkem::kCiphertextBytes - 1}) {
    Bytes altered = e.c;
    altered[at] ^= 0x01;
    const auto psk = q.presharedKey(b64(altered));
    ASSERT_TRUE(psk.has_value()) << at;
    EXPECT_EQ(psk->size(), 44u);
    EXPECT_EQ(q.presharedKey(b64(altered)), psk) << "implicit rejection is deterministic";
    EXPECT_TRUE(keys.insert(*psk).second) << at;
  }
}

TEST(KeysQuantum, UnusableCiphertextsGiveNoValue) {
  const Quantum q;
  const std::string valid = b64(Bytes(mlkem::kCiphertextBytes, 0x42));
  // Arbitrary bytes of the right length give a key, so the refusals below come from length or
  // encoding, not from the content.
  ASSERT_TRUE(q.presharedKey(valid).has_value());
  const std::string refused[] = {
      "",
      b64(Bytes(mlkem::kCiphertextBytes - 1, 0x42)),
      b64(Bytes(mlkem::kCiphertextBytes + 1, 0x42)),
      b64(Bytes(32, 0x42)),
      valid + "\n",
      valid.substr(0, valid.size() - 4) + "!!!!",
  };
  for (const auto& text : refused) EXPECT_FALSE(q.presharedKey(text).has_value()) << text.size();
}

// The decapsulation key follows the 1184-byte public key in the object, and the destructor
// must leave it zero (the wipe may not be optimised away).
TEST(KeysQuantum, DestructorWipesTheDecapsulationKey) {
  // Pins the layout that the offset below relies on: two arrays with no padding or other members.
  static_assert(sizeof(Quantum) == mlkem::kEkBytes + mlkem::kDkBytes);
  alignas(Quantum) unsigned char storage[sizeof(Quantum)];
  // Built in storage the test owns, so the bytes can still be inspected after the destructor has
  // run.
  auto* q = new (storage) Quantum;
  const std::span<const unsigned char> dk(storage + mlkem::kEkBytes, mlkem::kDkBytes);
  // Shows that the span really covers a live key; otherwise zeros at a wrong offset could pass for
  // a wipe.
  ASSERT_TRUE(mlkem::checkDk(std::span<const std::uint8_t>(dk.data(), dk.size())));
  q->~Quantum();
  for (const unsigned char b : dk) ASSERT_EQ(b, 0);
}

}  // namespace
}  // namespace qy::keys
