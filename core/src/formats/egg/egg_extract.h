// egg_extract.h - writing the entries of an EGG archive into a folder.
//
// A non-solid entry is decoded block by block, each block by its own method
// (Store, Deflate, Bzip2, AZO, LZMA) and checked against its CRC-32. A solid
// archive is one stream over the blocks of all entries: it is decoded once,
// and a splitter cuts the output into the entries' files, checking every
// entry and block size and every block CRC-32 on the way. Decrypted bytes
// are streamed from the archive in both cases; nothing is held whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "formats/egg/alz_egg_driver.h"
#include "formats/egg/egg_archive.h"
#include "formats/egg/egg_cipher.h"
#include "varmo/io.h"
#include "varmo/platform/file.h"

namespace varmo {

// The EGG side of extract_alz_egg.
Result<EntryFailures> extract_egg(const std::filesystem::path& path, const std::filesystem::path& folder,
                                  const std::optional<std::string>& password,
                                  const std::optional<std::vector<std::string>>& selection, ProgressContext& progress,
                                  const DecodeBounds& bounds = {}, EntryFailures* before_fatal = nullptr);

// ---- Output paths -------------------------------------------------------------

// The folder joined with the entry name read as a Windows path ('\' and '/'
// split): a drive, UNC or device prefix, a root or ".." gives PathTraversal
// with the name; a name with no plain component gives Corrupted. Nothing on
// disk is touched.
EggResult<std::filesystem::path> safe_join(const std::filesystem::path& folder, std::string_view name);

// Whether `selected` (trailing '/' removed) is the entry name or a folder
// above it. Byte comparison.
bool selection_matches(std::string_view entry, std::string_view selected);

// Selected names, answering for an entry what selection_matches answers for
// any of them (the name itself, or a folder above it) by looking up the
// entry's name and each folder above it, not by going through every name.
class NameCover {
public:
    explicit NameCover(const std::vector<std::string>& names);
    bool covers(std::string_view entry) const;

private:
    std::unordered_set<std::string> names_;
};

// Sets a path's modification time from a Windows file time; times before
// 1970 and every failure are ignored.
void set_egg_modified_time(const std::filesystem::path& path, std::uint64_t file_time);

// Deletes each file; failures are ignored.
void remove_created_files(const std::vector<std::filesystem::path>& files);

// ---- Streams ------------------------------------------------------------------

inline constexpr std::string_view kOutputExceedsDeclared = "decompressed output exceeds declared uncompressed size";

// Refuses a write that would pass the declared size (nothing of it written).
class BoundedWriter final : public Writer {
public:
    BoundedWriter(Writer& inner, std::uint64_t limit) : inner_(inner), remaining_(limit) {}
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;

private:
    Writer& inner_;
    std::uint64_t remaining_;
};

// Passes bytes on, keeping the CRC-32 and count of what the inner writer took.
class CrcWriter final : public Writer {
public:
    explicit CrcWriter(Writer& inner) : inner_(inner) {}
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;
    std::uint32_t crc() const noexcept { return crc_; }
    std::uint64_t count() const noexcept { return count_; }

private:
    Writer& inner_;
    std::uint32_t crc_ = 0;
    std::uint64_t count_ = 0;
};

// Decrypts every piece it reads from `inner`.
class DecryptingReader final : public Reader {
public:
    DecryptingReader(Reader& inner, Decryptor& cipher) : inner_(inner), cipher_(cipher) {}
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;

private:
    Reader& inner_;
    Decryptor& cipher_;
};

// Cuts the decoded stream of a solid archive into the entries' files.
class SolidSplitter final : public Writer {
public:
    struct Item {
        std::size_t entry = 0;
        std::uint64_t size = 0;
    };
    struct Block {
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
    };

    SolidSplitter(std::vector<Item> items, std::vector<Block> blocks, const std::vector<EggEntry>& entries,
                  std::filesystem::path folder, std::optional<std::vector<std::string>> selection)
        : items_(std::move(items)),
          blocks_(std::move(blocks)),
          entries_(entries),
          folder_(std::move(folder)),
          selection_(std::move(selection)) {
        if (selection_) cover_.emplace(*selection_);
    }

    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;
    // Creates the trailing empty files; Corrupted when the stream ended
    // before all declared data came.
    EggResult<void> finish();

    const std::vector<std::filesystem::path>& created() const noexcept { return created_; }

private:
    IoResult<void> advance();
    IoResult<void> open_current();
    void close_output();

    std::vector<Item> items_;
    std::vector<Block> blocks_;
    const std::vector<EggEntry>& entries_;
    std::filesystem::path folder_;
    std::optional<std::vector<std::string>> selection_;
    std::optional<NameCover> cover_;
    std::vector<std::filesystem::path> created_;
    std::uint32_t crc_ = 0;
    std::size_t item_ = 0;
    std::uint64_t item_done_ = 0;
    std::size_t block_ = 0;
    std::uint64_t block_done_ = 0;
    std::optional<platform::File> output_;
    bool opened_ = false;
};

// Decodes `packed` bytes of plain block data from `in` into `out` by
// `method`, at most `max_output` bytes (LZMA's and AZO's own bound; the
// others rely on the writer). An AZO stream decodes its blocks `bounds`
// allows at once. Errors are the method's EggError.
EggResult<void> decode_egg_stream(std::uint8_t method, Reader& in, std::uint64_t packed, Writer& out,
                                  std::uint64_t max_output, const DecodeBounds& bounds = {});

}  // namespace varmo
