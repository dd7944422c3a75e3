// output.h - writing entries to disk: part files, in-memory entries, the
// progress-aware copy loop and the final folder times.
//
// An existing file is never overwritten in place: new content goes to
// "<target>.varmo-part" and replaces the target only when the entry
// succeeded, so a failed entry leaves the user's file as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "varmo/error.h"
#include "extract/context.h"
#include "varmo/extract/records.h"
#include "varmo/io.h"
#include "varmo/platform/file.h"
#include "varmo/progress.h"

namespace varmo {

// File times outside 1601-01-01 .. 9999-12-31 23:59:59 UTC (the range of a
// Windows file time) are never written.
inline constexpr std::int64_t kMinFileTime = -11644473600;
inline constexpr std::int64_t kMaxFileTime = 253402300799;
constexpr bool is_valid_file_time(std::int64_t t) noexcept { return t >= kMinFileTime && t <= kMaxFileTime; }

// The copy buffer of copy_with_progress.
inline constexpr std::size_t kCopyBufferSize = 512 * 1024;

// Writes all bytes (interrupted writes retried; a write of 0 bytes fails
// with WriteZero "failed to write whole buffer").
IoResult<void> write_all_handle(Writer& handle, std::span<const std::uint8_t> bytes);

// Writes an entry held in memory to its target and finishes it; returns
// success or a fatal error.
Result<void> write_entry_file(ExtractContext& ctx, std::string_view entry, const std::filesystem::path& target,
                              std::optional<std::int64_t> entry_time, std::span<const std::uint8_t> bytes);

// Copies a reader to a writer through one 512 KiB buffer, honouring pause
// and cancel before every read and adding to the progress bytes. Read errors
// are converted (the cancellation marker becomes Cancelled); write errors
// come back as ArchiveError::Io unchanged.
Result<std::uint64_t> copy_with_progress(Reader& reader, Writer& writer, ProgressContext& progress);

// One target written through a part file when something already exists
// under it (the existence of the target alone decides). Releasing it without
// commit or discard deletes nothing.
class PartFile {
public:
    // PartFile::new: looks the target up without following a link.
    static PartFile create(std::filesystem::path target);

    const std::filesystem::path& target() const noexcept { return target_; }
    const std::optional<std::filesystem::path>& temp() const noexcept { return temp_; }
    // Where the writer writes: the part file when present, else the target.
    const std::filesystem::path& write_path() const noexcept { return temp_ ? *temp_ : target_; }

    // Opens write_path() for writing: the part file is created or truncated
    // (never through a link); an absent target is created exclusively, and
    // when a file appeared there meanwhile, a part file is used instead.
    IoResult<platform::File> open();

    // Moves the part file over the target (clearing a read-only target);
    // on failure removes the part file and returns the error.
    IoResult<void> commit();
    // Removes the part file, or without one the target; errors ignored.
    void discard();

private:
    std::filesystem::path target_;
    std::optional<std::filesystem::path> temp_;
};

// Sets the folder times, deepest folders first, and returns the finished
// report with its elapsed time. Consumes the context.
ExtractReport apply_directory_times(std::unique_ptr<ExtractContext> ctx);

}  // namespace varmo
