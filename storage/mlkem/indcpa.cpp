// K-PKE key generation, encryption and decryption (FIPS 203, Algorithms 13 to 15).
#include "storage/mlkem/indcpa.h"

#include <cstring>

#include "storage/mlkem/ct.h"
#include "storage/mlkem/fips202.h"
#include "storage/mlkem/poly.h"
#include "storage/mlkem/sampling.h"

namespace qy::keys::mlkem {
namespace {

// Row i of A-hat is SampleNTT(rho || j || i) for j = 0..k-1; row i of its transpose is
// SampleNTT(rho || i || j).
void matrix(PolyVec a[kK], const std::uint8_t rho[kSeedBytes], bool transposed) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      const auto x = static_cast<std::uint8_t>(transposed ? i : j);
      const auto y = static_cast<std::uint8_t>(transposed ? j : i);
      sampleNtt(a[i].v[j], rho, x, y);
    }
  }
}

void encodeVec(std::uint8_t out[kPolyVecBytes], const PolyVec& v) {
  for (int i = 0; i < kK; ++i) encode12(out + i * kPolyBytes, v.v[i]);
}

void decodeVec(PolyVec& v, const std::uint8_t in[kPolyVecBytes]) {
  for (int i = 0; i < kK; ++i) decode12(v.v[i], in + i * kPolyBytes);
}

}  // namespace

void pkeKeyGen(std::uint8_t ek[kEkBytes], std::uint8_t dk[kDkPkeBytes],
               const std::uint8_t d[kSeedBytes]) {
  // (rho, sigma) = G(d || k); the k byte separates the parameter sets.
  std::uint8_t input[kSeedBytes + 1];
  std::memcpy(input, d, kSeedBytes);
  input[kSeedBytes] = static_cast<std::uint8_t>(kK);
  std::uint8_t rhoSigma[2 * kSeedBytes];
  sha3_512(rhoSigma, input, sizeof input);
  const std::uint8_t* rho = rhoSigma;
  const std::uint8_t* sigma = rhoSigma + kSeedBytes;
  // rho goes out in the public key; the matrix sampled from it may be branched on.
  QY_CT_PUBLIC(rhoSigma, kSeedBytes);

  PolyVec a[kK];
  matrix(a, rho, false);

  PolyVec s;
  PolyVec e;
  std::uint8_t n = 0;
  for (auto& p : s.v) sampleNoise(p, sigma, n++);
  for (auto& p : e.v) sampleNoise(p, sigma, n++);
  for (auto& p : s.v) ntt(p);
  for (auto& p : e.v) ntt(p);

  // t-hat = A-hat s-hat + e-hat
  PolyVec t;
  for (int i = 0; i < kK; ++i) {
    basemulAcc(t.v[i], a[i], s);
    toMont(t.v[i]);
    add(t.v[i], e.v[i]);
    reduce(t.v[i]);
  }

  encodeVec(ek, t);
  std::memcpy(ek + kPolyVecBytes, rho, kSeedBytes);
  encodeVec(dk, s);

  zeroize(input, sizeof input);
  zeroize(rhoSigma, sizeof rhoSigma);
  zeroize(&s, sizeof s);
  zeroize(&e, sizeof e);
  zeroize(&t, sizeof t);
}

void pkeEncrypt(std::uint8_t c[kCiphertextBytes], const std::uint8_t ek[kEkBytes],
                const std::uint8_t m[32], const std::uint8_t r[kSeedBytes]) {
  PolyVec t;
  decodeVec(t, ek);
  const std::uint8_t* rho = ek + kPolyVecBytes;
  PolyVec at[kK];
  matrix(at, rho, true);

  PolyVec y;
  PolyVec e1;
  Poly e2;
  std::uint8_t n = 0;
  for (auto& p : y.v) sampleNoise(p, r, n++);
  for (auto& p : e1.v) sampleNoise(p, r, n++);
  sampleNoise(e2, r, n++);
  for (auto& p : y.v) ntt(p);

  // u = NTT^-1(A-hat^T y-hat) + e1
  PolyVec u;
  for (int i = 0; i < kK; ++i) {
    basemulAcc(u.v[i], at[i], y);
    invNttToMont(u.v[i]);
    add(u.v[i], e1.v[i]);
    reduce(u.v[i]);
  }

  // v = NTT^-1(t-hat^T y-hat) + e2 + mu
  Poly v;
  Poly mu;
  basemulAcc(v, t, y);
  invNttToMont(v);
  add(v, e2);
  fromMessage(mu, m);
  add(v, mu);
  reduce(v);

  compressU(c, u);
  compressV(c + kPolyVecCompressedBytes, v);

  zeroize(&y, sizeof y);
  zeroize(&e1, sizeof e1);
  zeroize(&e2, sizeof e2);
  zeroize(&u, sizeof u);
  zeroize(&v, sizeof v);
  zeroize(&mu, sizeof mu);
}

void pkeDecrypt(std::uint8_t m[32], const std::uint8_t dk[kDkPkeBytes],
                const std::uint8_t c[kCiphertextBytes]) {
  PolyVec u;
  Poly v;
  decompressU(u, c);
  decompressV(v, c + kPolyVecCompressedBytes);

  PolyVec s;
  decodeVec(s, dk);
  for (auto& p : u.v) ntt(p);

  // w = v - NTT^-1(s-hat^T NTT(u))
  Poly w;
  basemulAcc(w, s, u);
  invNttToMont(w);
  sub(v, w);
  reduce(v);
  toMessage(m, v);

  zeroize(&u, sizeof u);
  zeroize(&v, sizeof v);
  zeroize(&s, sizeof s);
  zeroize(&w, sizeof w);
}

}  // namespace qy::keys::mlkem
