// egg_cipher.h - the ciphers of encrypted EGG entries.
//
// An entry's encryption record names a kind and carries a short byte string:
// for ZipCrypto the 12-byte header and a check byte, for AES and LEA a salt,
// a 2-byte password verifier and, optionally, a 10-byte HMAC-SHA1 code over
// the stored (encrypted) block bytes. make_decryptor checks the password;
// the cipher then decrypts the stored bytes in order, across all blocks of
// the entry (or of a solid stream), in pieces of any size.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/egg/egg_archive.h"

namespace varmo {

class Decryptor {
public:
    virtual ~Decryptor() = default;
    virtual void decrypt(std::span<std::uint8_t> bytes) = 0;
};

inline constexpr std::size_t kEggMacSize = 10;

struct HmacCheck {
    std::vector<std::uint8_t> key;
    std::array<std::uint8_t, kEggMacSize> expected{};
};

struct EntryCipher {
    std::optional<HmacCheck> hmac;
    std::unique_ptr<Decryptor> decryptor;
};

// Nothing for an entry without an encryption record; PasswordNotSet without
// a password; UnsupportedEncryption for an unknown kind; Corrupted for data
// too short; InvalidPassword when the check fails. The password is the
// text's UTF-8 bytes (an empty text is a password).
EggResult<std::optional<EntryCipher>> make_decryptor(const EggEntry& entry, const std::optional<std::string>& password);

// HMAC-SHA1 over the blocks' stored bytes, compared with the expected code
// (first 10 bytes). HmacMismatch, or Io for a source that fails or ends.
EggResult<void> verify_entry_hmac(SeekableReader& source, const std::vector<EggBlock>& blocks, const HmacCheck& check);

// ---- The counter-mode ciphers, exposed for tests ---------------------------

// Counter-mode decryptors as EGG uses them: AES with a little-endian counter
// from 1, LEA with a big-endian counter from 0.
std::unique_ptr<Decryptor> make_aes_ctr(std::span<const std::uint8_t> key);
std::unique_ptr<Decryptor> make_lea_ctr(std::span<const std::uint8_t> key);

}  // namespace varmo
