// tar_walk.cpp - opening a TAR-family archive for reading its entries in
// order, and for a walk over its headers.
// See tar_walk.h for why a plain TAR is read through its seekable source.
#include "formats/tar/tar_walk.h"

#include <fmt/format.h>

#include <memory>

#include "varmo/source.h"
#include "formats/stream/stream_branch.h"
#include "formats/tar/tar_branch.h"

namespace varmo {

// Opens the archive's source and wraps it in the decoder chosen by archive.format. The TarReader
// gets only the decoded stream, so it reads entry data through instead of seeking past it. An
// error from opening the source or the decoder is returned as it is.
Result<TarReader> open_stream_reader(const DetectedArchive& archive) {
    VARMO_TRY_ASSIGN(SourceReader source, open_source(archive));
    VARMO_TRY_ASSIGN(std::unique_ptr<Reader> decoded, open_stream_decoder(archive.format, std::move(source)));
    TarReaderOptions options;
    options.skip_zero_blocks = true;
    return TarReader(std::move(decoded), options);
}

}  // namespace varmo

namespace varmo::tar {

Result<TarReader> open_tar_walk(const DetectedArchive& archive) {
    // Every format other than a plain Tar, meaning each compressed one, takes the decoded-stream
    // path.
    if (archive.format != ArchiveFormat::Tar) return open_stream_reader(archive);
    VARMO_TRY_ASSIGN(SourceReader source, open_source(archive));
    TarReaderOptions options;
    options.skip_zero_blocks = true;
    // The SourceReader is moved to the heap and passed as a unique_ptr to SeekableReader. The
    // TarReader takes ownership of it and is given a seekable source.
    return TarReader(std::unique_ptr<SeekableReader>(std::make_unique<SourceReader>(std::move(source))), options);
}

std::optional<ArchiveError> folder_data_damage(const TarEntry& entry, std::string_view name) {
    // Only an old-style folder that declares a nonzero size is damage. A size of 0, or any other
    // kind of entry, gives nothing.
    if (!entry.is_old_style_folder() || entry.size == 0) return std::nullopt;
    // Chooses singular or plural: a size of 1 reads "1 byte", while 4096 reads "4096 bytes".
    const std::string_view unit = entry.size == 1 ? "byte" : "bytes";
    if (!name.empty())
        return ArchiveError::corrupt(
            fmt::format("the folder \"{}\" (a name ending in '/') declares {} {} of data", name, entry.size, unit));
    return ArchiveError::corrupt(
        fmt::format("a folder by its name (ending in '/') declares {} {} of data", entry.size, unit));
}

// Decided by the entry's type byte alone, through tar_type::is_header_record.
bool is_metadata_entry(const TarEntry& entry) noexcept { return tar_type::is_header_record(entry.type); }

std::optional<ArchiveError> continuation_damage(const TarEntry& entry, std::string_view name) {
    // Any entry not marked as continued gives nothing, whatever its size or name.
    if (!entry.continued) return std::nullopt;
    const std::string subject = name.empty() ? std::string("the file") : fmt::format("the file \"{}\"", name);
    const std::string_view unit = entry.size == 1 ? "byte" : "bytes";
    // With continued_at set, the text gives the start offset. For example, size 1000 at 5000 for
    // "a.bin" gives "the file \"a.bin\" is continued from another volume: only 1000 bytes of it,
    // from offset 5000 on, are in this one".
    if (entry.continued_at)
        return ArchiveError::corrupt(fmt::format("{} is continued from another volume: only {} {} of it, from "
                                                 "offset {} on, are in this one",
                                                 subject, entry.size, unit, *entry.continued_at));
    return ArchiveError::corrupt(fmt::format("{} is continued from another volume: only {} {} of it are in this one",
                                             subject, entry.size, unit));
}

}  // namespace varmo::tar
