// sevenz_folder.h - decoding a 7z folder: its coders joined into one pull
// stream, and the names of its methods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "codecs/seven_zip_aes.h"
#include "formats/sevenz/sevenz_records.h"
#include "varmo/io.h"
#include "varmo/source.h"

namespace varmo::sevenz {

// Derived AES keys of one archive by salt and round count: every folder of
// an archive usually shares them, and deriving one costs 2^19 hashes.
class AesKeyCache {
public:
    Result<codecs::SevenZipAesKey> key(std::span<const std::uint8_t> password, const codecs::SevenZipAesProps& props);

private:
    std::mutex mutex_;
    std::vector<std::pair<std::vector<std::uint8_t>, codecs::SevenZipAesKey>> keys_;
};

// The unpacked stream of folder `folder`: its main output, exactly
// unpack_size() bytes long (a coder that stops early fails with
// UnexpectedEof). Each pack stream is read through its own view of
// `source`. `threads` is what the folder's decoders may use.
// Errors: UnsupportedMethod (with the method's name), PasswordRequired (an
// AES coder and no password), Other for malformed coder properties.
SzResult<std::unique_ptr<Reader>> open_folder_stream(const SourceReader& source, const ArchiveRecord& rec,
                                                     std::size_t folder, const Password& password, unsigned threads,
                                                     AesKeyCache* keys);

// The name of a method ("LZMA2", "BCJ_X86", ...), "?" for one we do not know.
std::string method_name(std::uint64_t method);

// The method text of a folder: coder names from the last coder to the
// first, joined with "+", AES left out and " AES" appended.
std::string folder_method_text(const Folder& folder);

}  // namespace varmo::sevenz
