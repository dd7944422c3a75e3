// lea.h - the LEA block cipher (KISA; ISO/IEC 29192-2), encryption only.
//
// LEA is a 128-bit block cipher built from 32-bit additions, rotations and
// XORs. Counter mode (EGG's LEA entries) needs only the encryption
// direction, so that is all there is. Keys of 128 bits run 24 rounds, keys
// of 256 bits 32 rounds; 192-bit keys are not used by any container here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace varmo::codecs {

inline constexpr std::size_t kLeaBlockSize = 16;

class Lea {
public:
    // `key` is 16 or 32 bytes; any other length gives no rounds at all.
    explicit Lea(std::span<const std::uint8_t> key);
    void encrypt_block(const std::uint8_t in[kLeaBlockSize], std::uint8_t out[kLeaBlockSize]) const noexcept;

private:
    std::vector<std::array<std::uint32_t, 6>> round_keys_;
};

}  // namespace varmo::codecs
