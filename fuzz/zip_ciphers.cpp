// Fuzz target: the ZipCrypto and WinZip AES decrypting readers with a fixed
// password. The first byte picks the cipher (0 ZipCrypto with check byte
// taken from the second byte, 1-3 the AES key strengths); the rest is the
// entry data. Seeds carry valid headers, so mutations reach the data and the
// authentication code.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/zip_aes.h"
#include "codecs/zip_crypto.h"
#include "varmo/io.h"

namespace {

constexpr std::string_view kPassword = "fuzz password";

void drain(varmo::Reader& r) {
    std::vector<std::uint8_t> buf(1021);
    for (;;) {
        auto n = r.read(buf);
        if (!n || *n == 0) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto password = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kPassword.data()),
                                                        kPassword.size());
    const std::uint8_t mode = data[0] % 4;
    if (mode == 0) {
        auto inner = std::make_unique<varmo::SpanReader>(std::span<const std::uint8_t>(data + 2, size - 2));
        auto reader = varmo::codecs::ZipCryptoReader::open(std::move(inner), password, data[1]);
        if (reader) drain(**reader);
        return 0;
    }
    auto inner = std::make_unique<varmo::SpanReader>(std::span<const std::uint8_t>(data + 1, size - 1));
    auto reader =
        varmo::codecs::ZipAesReader::open(std::move(inner), password, static_cast<varmo::codecs::AesStrength>(mode));
    if (reader) (void)(*reader)->finish();
    return 0;
}
