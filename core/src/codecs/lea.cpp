// lea.cpp - the LEA block cipher, encryption direction, from the standard:
// the key schedule with the published constants (delta), then 24 or 32
// rounds of ARX over four 32-bit little-endian words.
#include "codecs/lea.h"

#include <bit>

namespace varmo::codecs {

namespace {

constexpr std::array<std::uint32_t, 8> kLeaDelta = {0xc3efe9db, 0x44626b02, 0x79e27c8a, 0x78df30ec,
                                                    0x715ea49e, 0xc785da0a, 0xe04ef22a, 0xe5c40957};
constexpr int kLea128Rounds = 24;
constexpr int kLea256Rounds = 32;

// Rotation counts past 31 wrap, so the 256-bit schedule's largest count, i + j = 31 + 5 = 36,
// rotates by 4.
std::uint32_t rol(std::uint32_t x, int n) { return std::rotl(x, n % 32); }

// Reads four bytes as a little-endian word, so bytes 01 02 03 04 give 0x04030201.
std::uint32_t load_le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store_le(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

Lea::Lea(std::span<const std::uint8_t> key) {
    if (key.size() == 16) {
        std::array<std::uint32_t, 4> t{};
        // The key words in t carry over from round to round, so each round key builds on the one
        // before.
        for (int i = 0; i < 4; ++i) t[i] = load_le(key.data() + 4 * i);
        for (int i = 0; i < kLea128Rounds; ++i) {
            const std::uint32_t d = kLeaDelta[i % 4];
            t[0] = rol(t[0] + rol(d, i), 1);
            t[1] = rol(t[1] + rol(d, i + 1), 3);
            t[2] = rol(t[2] + rol(d, i + 2), 6);
            t[3] = rol(t[3] + rol(d, i + 3), 11);
            // Four schedule words fill the six round-key slots, with t[1] used in slots 1, 3 and
            // 5.
            round_keys_.push_back({t[0], t[1], t[2], t[1], t[3], t[1]});
        }
    } else if (key.size() == 32) {
        std::array<std::uint32_t, 8> t{};
        for (int i = 0; i < 8; ++i) t[i] = load_le(key.data() + 4 * i);
        constexpr std::array<int, 6> kShifts = {1, 3, 6, 11, 13, 17};
        for (int i = 0; i < kLea256Rounds; ++i) {
            const std::uint32_t d = kLeaDelta[i % 8];
            std::array<std::uint32_t, 6> rk{};
            for (int j = 0; j < 6; ++j) {
                // The six words updated per round cycle through all eight: round 0 takes
                // t[0]..t[5], and round 1 takes t[6], t[7], then t[0]..t[3].
                std::uint32_t& w = t[(6 * i + j) % 8];
                w = rol(w + rol(d, i + j), kShifts[j]);
                rk[j] = w;
            }
            round_keys_.push_back(rk);
        }
    }
}

void Lea::encrypt_block(const std::uint8_t in[kLeaBlockSize], std::uint8_t out[kLeaBlockSize]) const noexcept {
    std::uint32_t x0 = load_le(in), x1 = load_le(in + 4), x2 = load_le(in + 8), x3 = load_le(in + 12);
    // The round count is the number of round keys the constructor made: 24 for a 16-byte key, 32
    // for a 32-byte key.
    for (const auto& k : round_keys_) {
        const std::uint32_t n0 = rol((x0 ^ k[0]) + (x1 ^ k[1]), 9);
        const std::uint32_t n1 = std::rotr((x1 ^ k[2]) + (x2 ^ k[3]), 5);
        const std::uint32_t n2 = std::rotr((x2 ^ k[4]) + (x3 ^ k[5]), 3);
        // All three new words are computed from the old state first, and x3 takes the old x0
        // before x0 is overwritten.
        x3 = x0;
        x0 = n0;
        x1 = n1;
        x2 = n2;
    }
    store_le(out, x0);
    store_le(out + 4, x1);
    store_le(out + 8, x2);
    store_le(out + 12, x3);
}

}  // namespace varmo::codecs
