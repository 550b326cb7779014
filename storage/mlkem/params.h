// ML-KEM-768 parameters (FIPS 203, section 8, Table 2) and the byte sizes that follow from them.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qy::keys::mlkem {

constexpr int kN = 256;
constexpr std::int16_t kQ = 3329;
constexpr int kK = 3;
constexpr int kEta1 = 2;
constexpr int kEta2 = 2;
// compressU and decompressU pack four 10-bit values into 5 bytes with fixed shifts and a fixed
// stride of 320, so this cannot change alone.
constexpr int kDu = 10;
constexpr int kDv = 4;

constexpr std::size_t kSeedBytes = 32;
// 256 coefficients of 12 bits are 3072 bits, or 384 bytes.
constexpr std::size_t kPolyBytes = 384;  // ByteEncode12 of one polynomial
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;
// 3 * 32 * 10 = 960, which is also where the compressed v starts in the ciphertext.
constexpr std::size_t kPolyVecCompressedBytes = kK * 32 * kDu;
constexpr std::size_t kPolyCompressedBytes = 32 * kDv;

constexpr std::size_t kEkBytes = kPolyVecBytes + kSeedBytes;                              // 1184
constexpr std::size_t kDkPkeBytes = kPolyVecBytes;                                        // 1152
constexpr std::size_t kDkBytes = kDkPkeBytes + kEkBytes + 2 * kSeedBytes;                 // 2400
constexpr std::size_t kCiphertextBytes = kPolyVecCompressedBytes + kPolyCompressedBytes;  // 1088
constexpr std::size_t kSharedBytes = 32;
constexpr std::size_t kKeygenSeedBytes = 2 * kSeedBytes;  // d || z

// storage/keys.h sizes its key arrays with the literals 1184 and 2400, so they must agree with
// these.
static_assert(kEkBytes == 1184 && kDkBytes == 2400 && kCiphertextBytes == 1088);

}  // namespace qy::keys::mlkem
