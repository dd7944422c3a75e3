// rar_crypto.h - RAR's key derivation and AES-CBC decryption (OpenSSL).
//
// RAR 5: AES-256-CBC; the key is PBKDF2-HMAC-SHA256 of the UTF-8 password
// and a 16-byte salt over 2^n rounds, and the same run continued 16 and 32
// rounds further gives the key of MAC'd checksums and the password check
// value (its 32 bytes folded to 8).
// RAR 3.x/4.x: AES-128-CBC; 2^18 rounds of SHA-1 over the UTF-16LE password,
// an 8-byte salt and the round number (3 bytes) give the key (the final
// digest's first 16 bytes, each 32-bit word byte-swapped) and the IV (byte i
// is the last digest byte at round i * 2^14).
// A key costs tens of milliseconds, so a handle keeps each one by salt.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varmo::rarlib {

inline constexpr std::size_t kAesBlock = 16;
inline constexpr std::size_t kRar5SaltSize = 16;
inline constexpr std::size_t kRar4SaltSize = 8;
inline constexpr std::size_t kRar5CheckSize = 8;
inline constexpr std::size_t kRar5CheckSumSize = 4;
// RAR writes at most 2^24 rounds; more would only be a way to hang us.
inline constexpr unsigned kRar5MaxLog2Rounds = 24;

struct Rar5Key {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 32> hash_key{};
    std::array<std::uint8_t, kRar5CheckSize> check{};
};

struct Rar4Key {
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 16> iv{};
};

// The password and the keys made from it, per handle.
class Keys {
public:
    void set_password(std::string password) { password_ = std::move(password); }
    // Asked once when a key is needed and no password was set.
    void set_asker(std::function<std::optional<std::string>()> ask) { ask_ = std::move(ask); }

    // 0, ERAR_MISSING_PASSWORD, or ERAR_NO_MEMORY when a cipher fails.
    int rar5(const std::uint8_t* salt, unsigned log2_rounds, const Rar5Key*& out);
    int rar4(const std::uint8_t* salt, const Rar4Key*& out);

    // Whether there is a password (asking for it once when none was set).
    bool have_password();

private:
    std::optional<std::string> password_;
    std::function<std::optional<std::string>()> ask_;
    bool asked_ = false;
    std::map<std::vector<std::uint8_t>, Rar5Key> rar5_;
    std::map<std::vector<std::uint8_t>, Rar4Key> rar4_;
};

// Decrypts whole AES blocks in CBC mode (n a multiple of 16, in place
// allowed). `iv` is updated to the last ciphertext block. False on a cipher
// failure.
bool aes_cbc_decrypt(const std::uint8_t* key, std::size_t key_size, std::uint8_t* iv, const std::uint8_t* in,
                     std::uint8_t* out, std::size_t n);

// The RAR 5 check value of a 12-byte stored check: its first 8 bytes, when
// the last 4 are the start of their SHA-256 (else the record is damaged).
bool rar5_check_is_sound(const std::uint8_t* stored);

// A MAC'd RAR 5 checksum: HMAC-SHA256(hash key, CRC LE) folded to 32 bits.
std::uint32_t rar5_mac_crc(const Rar5Key& key, std::uint32_t crc);

}  // namespace varmo::rarlib
