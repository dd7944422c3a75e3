// sevenz_container_writer.h - the 7z container writer: folders coded through
// a method chain (a compressor, optionally behind AES-256), prepared in
// memory on any thread or streamed straight to the output, and a header
// packed with LZMA and, on request, encrypted.
//
// The layout is the one 7z writers use for encrypted folders: the AES coder
// comes first and is fed by the pack stream, its output is bound to the
// compressor's input, and the compressor's output is the folder's. The AES
// coder's unpacked size is the compressed length; its pack stream is that
// length padded to whole 16-byte blocks.
//
// A chain carries its derived key (the key derivation is the costly part of
// AES here, so it happens once per chain); every folder draws an IV of its
// own, so no two folders share an (key, IV) pair.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codecs/lzma2_encoder.h"
#include "codecs/seven_zip_aes.h"
#include "formats/sevenz/sevenz_writer.h"
#include "output_volumes.h"
#include "varmo/error.h"
#include "varmo/io.h"

namespace varmo {

// Fills its buffer with secure random bytes.
using SevenZRandomSource = std::function<IoResult<void>(std::span<std::uint8_t>)>;

// The text of the error that ends a creation without random bytes.
inline constexpr std::string_view kRandomSourceFailed = "the system's random source failed";

struct SevenZAesElement {
    unsigned cycles_power = codecs::kSevenZipAesDefaultCyclesPower;
    std::vector<std::uint8_t> salt;
    codecs::SevenZipAesKey key{};
};

// The coders a folder's data pass through: compression, then (with a
// password) encryption.
struct SevenZMethodChain {
    std::optional<SevenZAesElement> aes;
    SevenZCoder coder = SevenZCoder::Copy;  // Copy or Lzma2
    Lzma2Options lzma2;
    // Lzma2 in chunks of `chunk` bytes, each primed with the dictionary's
    // worth before it, `workers` at a time; 0: one encoder.
    std::size_t chunk = 0;
    unsigned workers = 1;
    SevenZRandomSource random;  // IVs of the folders
    CancelFlag cancel;          // stops the chunked coder at once
};

using SevenZMethods = std::shared_ptr<const SevenZMethodChain>;

using SevenZIv = std::array<std::uint8_t, codecs::kSevenZipAesBlockSize>;

// A fresh IV from the chain's random source (zeros when the chain has no
// AES element). Other kRandomSourceFailed when the source fails.
Result<SevenZIv> draw_7z_iv(const SevenZMethodChain& chain);

// What block preparation gives back: the packed bytes, the folder and its
// entries (with their sizes and CRC-32 values).
struct SevenZPreparedBlock {
    std::vector<std::uint8_t> packed;
    SevenZBlockRecord folder;
    std::vector<SevenZEntryRecord> entries;
};

// Reads every reader to its end, in order, coding the bytes into memory
// through `chain` (encrypted with `iv` when the chain has AES). Each entry
// gets the size and CRC-32 of the bytes its reader gave. `size_hint` (the
// expected input) only narrows the encoder's dictionary, which bounds its
// memory. Stand-alone: runs on any thread. Errors: the readers' and the
// encoder's I/O errors as Io (the cancellation marker kept), Other when the
// cryptographic library fails.
Result<SevenZPreparedBlock> prepare_7z_block(const SevenZMethodChain& chain, const SevenZIv& iv,
                                             std::vector<SevenZEntryRecord> entries,
                                             std::vector<std::unique_ptr<Reader>> readers, std::uint64_t size_hint);

// The reader of entry `k` of a block, asked for when its turn comes and
// dropped when it is read, so that a block of thousands of files holds one
// of them open at a time; nullptr leaves the entry out of the block (its
// file could not be opened).
using SevenZBlockOpener = std::function<std::unique_ptr<Reader>(std::size_t k)>;
// As above, each reader from `open`. A block whose entries were all left
// out comes back without entries (and must not be added).
Result<SevenZPreparedBlock> prepare_7z_block(const SevenZMethodChain& chain, const SevenZIv& iv,
                                             std::vector<SevenZEntryRecord> entries, const SevenZBlockOpener& open,
                                             std::uint64_t size_hint);

class SevenZContainerWriter {
public:
    explicit SevenZContainerWriter(MultiVolumeWriter output);

    // Reserves the signature header's 32 bytes.
    Result<void> start();

    void set_methods(SevenZMethods chain) { chain_ = std::move(chain); }
    const SevenZMethods& methods() const noexcept { return chain_; }
    // Encrypts the header with the current chain's AES key (when it has one).
    void set_header_encryption(bool on) noexcept { encrypt_header_ = on; }

    // A folder or an empty file.
    void add_empty_entry(SevenZEntryRecord entry);
    // Writes the block's packed bytes, then records its folder and entries.
    Result<void> add_prepared_block(SevenZPreparedBlock block);
    // One folder of its own for `data`, coded with the current chain and
    // streamed to the output.
    Result<void> add_entry(SevenZEntryRecord entry, Reader& data);
    // Writes the header and the signature header; the output stays here.
    Result<void> finish();

    MultiVolumeWriter& output() noexcept { return w_.output; }

private:
    SevenZWriter w_;
    SevenZMethods chain_;
    bool encrypt_header_ = false;
};

}  // namespace varmo
