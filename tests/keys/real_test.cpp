// Our keys against independent implementations: ML-KEM-768 against @noble/post-quantum (node),
// and X25519 public keys against WireGuard's own `wg pubkey`.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <span>
#include <sstream>

#include "storage/base64.h"
#include "storage/keys.h"
#include "storage/mlkem/kem.h"
#include "tests/keys/support.h"

namespace qy::keys {
namespace {

using test::Bytes;
using test::hex;
using test::toHex;

const std::string kNoble = std::string(QY_SOURCE_DIR) + "/tests/keys/noble.mjs";

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// Runs noble.mjs in the given mode on the lines; gives one answer per line.
std::vector<std::string> noble(const std::string& mode, const std::vector<std::string>& lines) {
  // The scratch folder goes away with dir on return or throw, so the answers are read into memory
  // before this function ends.
  test::Scratch dir;
  {
    // The inner block closes the stream, and so flushes it, before node opens the same file;
    // otherwise the last lines might still sit in the buffer.
    std::ofstream in(dir / "in");
    for (const auto& l : lines) in << l << '\n';
  }
  const int status = test::run({"node", kNoble, mode}, dir / "in", dir / "out");
  if (status != 0)
    throw std::runtime_error("node " + kNoble + " " + mode + " failed with status " +
                             std::to_string(status));
  auto answers = test::readLines(dir / "out");
  // With the counts equal, callers can index the answers by case number without a bounds check of
  // their own.
  if (answers.size() != lines.size())
    throw std::runtime_error("noble answered " + std::to_string(answers.size()) + " lines");
  return answers;
}

// Counts disagreements and shows only the first few, so one fault does not print a thousand keys.
class Tally {
public:
  explicit Tally(const char* what) : what_(what) {}
  // The total is reported on destruction, so it also appears when a failed ASSERT leaves the test
  // early. With a count of 0 this prints nothing.
  ~Tally() { EXPECT_EQ(count_, 0) << what_ << " disagreed in " << count_ << " cases"; }
  void check(bool same, int index, const std::string& detail) {
    if (same) return;
    // The count rises before the comparison: five differing cases give three detailed failures and
    // a final total of 5.
    if (++count_ <= 3) ADD_FAILURE() << what_ << " differs in case " << index << ": " << detail;
  }

private:
  const char* what_;
  int count_ = 0;
};

TEST(MlKemDifferential, AgreesWithNobleBothWays) {
  constexpr int kCases = 1000;
  auto rng = test::seededRandom("MlKemDifferential.AgreesWithNobleBothWays");
  struct Case {
    Bytes seed, m, mOurs;
    std::size_t flipAt;
  };
  std::vector<Case> cases;
  std::vector<std::string> lines;
  for (int i = 0; i < kCases; ++i) {
    // Braced initialisers run from left to right, so one seed gives the same fields in the same
    // order on a repeated run. The remainder keeps flipAt below kCiphertextBytes, a valid index
    // into the ciphertext.
    Case c{test::randomBytes(rng, 64), test::randomBytes(rng, 32), test::randomBytes(rng, 32),
           rng() % mlkem::kCiphertextBytes};
    lines.push_back(toHex(c.seed) + " " + toHex(c.m) + " " + std::to_string(c.flipAt));
    cases.push_back(std::move(c));
  }
  const auto answers = noble("keygen", lines);

  Tally keys("key pair"), theirs("decapsulation of noble's ciphertext"),
      rejected("implicit rejection");
  std::vector<std::string> back;
  std::vector<Bytes> ourSecrets;
  for (int i = 0; i < kCases; ++i) {
    const auto f = fields(answers[i]);
    // The reads of f[0] to f[4] need this check first: two keys, a ciphertext, its secret, and the
    // secret for the same ciphertext with one bit flipped.
    ASSERT_EQ(f.size(), 5u) << "case " << i;
    const Bytes ek = hex(f[0]), dk = hex(f[1]), c = hex(f[2]), k = hex(f[3]), kFlipped = hex(f[4]);
    // The spans of fixed extent built below have undefined behaviour if the vector's size differs,
    // so the lengths are settled here. The two secrets need no such check, as a wrong length
    // simply compares unequal.
    ASSERT_EQ(ek.size(), mlkem::kEkBytes);
    ASSERT_EQ(dk.size(), mlkem::kDkBytes);
    ASSERT_EQ(c.size(), mlkem::kCiphertextBytes);

    std::array<std::uint8_t, mlkem::kEkBytes> ourEk{};
    std::array<std::uint8_t, mlkem::kDkBytes> ourDk{};
    ASSERT_TRUE(mlkem::keygen(ourEk, ourDk, std::span<const std::uint8_t, 64>(cases[i].seed)));
    keys.check(Bytes(ourEk.begin(), ourEk.end()) == ek && Bytes(ourDk.begin(), ourDk.end()) == dk,
               i, "seed " + toHex(cases[i].seed));

    std::array<std::uint8_t, 32> shared{};
    ASSERT_TRUE(
        mlkem::decaps(shared, std::span<const std::uint8_t, mlkem::kCiphertextBytes>(c), ourDk));
    theirs.check(Bytes(shared.begin(), shared.end()) == k, i,
                 "ciphertext " + toHex(c).substr(0, 32) + "...");
    Bytes flipped = c;
    // XOR with 1 inverts the lowest bit, so the ciphertext is sure to differ from c. ML-KEM does
    // not report this as an error: decaps must still return true and give the rejection secret,
    // which depends on the private key and the altered ciphertext.
    flipped[cases[i].flipAt] ^= 1;
    ASSERT_TRUE(mlkem::decaps(
        shared, std::span<const std::uint8_t, mlkem::kCiphertextBytes>(flipped), ourDk));
    rejected.check(Bytes(shared.begin(), shared.end()) == kFlipped, i,
                   "byte " + std::to_string(cases[i].flipAt));

    // The reverse: we encapsulate to noble's public key, noble decapsulates.
    Bytes ours(mlkem::kCiphertextBytes);
    // Here shared is overwritten with the secret of our own encapsulation, so the decapsulation
    // checks above must come first. Passing mOurs fixes the randomness, which lets a printed seed
    // repeat this step too.
    ASSERT_TRUE(mlkem::encaps(std::span<std::uint8_t, mlkem::kCiphertextBytes>(ours), shared,
                              std::span<const std::uint8_t, mlkem::kEkBytes>(ek),
                              std::span<const std::uint8_t, 32>(cases[i].mOurs)));
    // The private key sent back is noble's own, matching the ek used above, so this direction does
    // not rest on our keygen.
    back.push_back(f[1] + " " + toHex(ours));
    ourSecrets.emplace_back(shared.begin(), shared.end());
  }

  // One node process takes the whole batch, not one per case. The answers are compared as text, so
  // they must be in the upper-case hex that toHex writes.
  const auto decapsulated = noble("decap", back);
  Tally reverse("noble's decapsulation of our ciphertext");
  for (int i = 0; i < kCases; ++i)
    reverse.check(decapsulated[i] == toHex(ourSecrets[i]), i, decapsulated[i]);
}

TEST(KeysDifferential, QuantumPresharedKeyIsWhatNobleEncapsulated) {
  std::vector<std::unique_ptr<Quantum>> pairs;
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) {
    // The pairs are kept until the answers arrive, because only the object that gave a public key
    // can recover the secret encapsulated to it.
    pairs.push_back(std::make_unique<Quantum>());
    lines.push_back(pairs.back()->publicBase64());
  }
  const auto answers = noble("encap", lines);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto f = fields(answers[i]);
    ASSERT_EQ(f.size(), 2u);
    // An ML-KEM-768 ciphertext has 1088 bytes; base64 takes them in 363 groups of up to three, and
    // 363 * 4 = 1452 characters with padding.
    EXPECT_EQ(f[0].size(), 1452u);
    EXPECT_EQ(pairs[i]->presharedKey(f[0]), f[1]) << "pair " << i;
  }
}

std::string wgPubkey(const std::string& privateKey) {
  test::Scratch dir;
  // The unnamed stream is destroyed at the end of this statement, which closes the file before wg
  // reads it.
  std::ofstream(dir / "private") << privateKey << '\n';
  if (test::run({"wg", "pubkey"}, dir / "private", dir / "public") != 0) {
    throw std::runtime_error("wg pubkey failed (wireguard-tools is needed)");
  }
  const auto lines = test::readLines(dir / "public");
  // No output becomes an empty text, which fails the caller's comparison instead of reading past
  // an empty vector.
  return lines.empty() ? "" : lines[0];
}

// Clamped and unclamped keys alike: X25519 clamps the scalar itself, as WireGuard does.
TEST(KeysWireGuardTools, PublicKeyAgreesWithWgPubkey) {
  auto rng = test::seededRandom("KeysWireGuardTools.PublicKeyAgreesWithWgPubkey");
  std::vector<Bytes> keys = {
      Bytes(32, 0x00), Bytes(32, 0xFF),
      hex("77076D0A7318A57D3C16C17251B26645DF4C2F87EBC0992AB177FBA51DB92C2A"),  // RFC 7748,
                                                                                // unclamped
  };
  for (int i = 0; i < 6; ++i) {
    Bytes k = test::randomBytes(rng, 32);
    k[0] |= 0x07;                   // low bits that clamping clears
    k[31] |= 0x80;                  // the top bit that clamping clears
    // The mask 0xBF clears bit 6. Odd i makes that certain for three of the six keys; the others
    // keep the bit as drawn.
    if (i % 2 == 1) k[31] &= 0xBF;  // and the bit that clamping sets, left clear
    keys.push_back(k);
  }
  std::vector<std::string> texts;
  for (const auto& k : keys) texts.push_back(base64(k.data(), k.size()));
  for (int i = 0; i < 4; ++i) texts.push_back(newPrivateKey());

  for (const auto& text : texts) {
    const auto ours = publicKey(text);
    ASSERT_TRUE(ours.has_value()) << text;
    EXPECT_EQ(*ours, wgPubkey(text)) << "private key " << text;
  }
}

}  // namespace
}  // namespace qy::keys
