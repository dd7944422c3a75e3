// output_volumes.h - the output of an archive writer before it is committed:
// one temporary file beside the destination, or numbered split volumes.
//
// Writers see a MultiVolumeWriter, a positioned byte sink that cuts each
// write at the end of the current volume and opens volumes as it reaches
// them. A single output goes to a temporary sibling that the caller moves
// into place; split volumes are written under their final names, or, when
// they may replace an existing set, under temporary names of their own
// that the commit renames over it. Every file is recorded as a temporary
// of the process (varmo/temporaries.h) until it is committed or removed. Every write
// looks at the operation's cancel flag, so a cancellation reaches the writer
// as the cancellation marker whatever layer is writing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "varmo/error.h"
#include "varmo/io.h"
#include "varmo/platform/file.h"
#include "varmo/platform/owned_temp.h"
#include "varmo/progress.h"

namespace varmo {

// Split sizes up to this many bytes give one file, not volumes.
inline constexpr std::uint64_t kMaxUnsplitSize = 65535;

// "<destination>.NNN": n in decimal, at least three digits (1 gives ".001",
// 1000 gives ".1000"). Touches no file.
std::filesystem::path split_volume_path(const std::filesystem::path& destination, std::uint64_t n);

class MultiVolumeWriter;

// A volume is an owned temporary (varmo/platform/owned_temp.h) until its
// commit: private to the user (mode 0600; a conversion's output holds what
// an encrypted source held), with its proof beside it, so the next run in
// its folder removes what a killed one left. The commit gives it the mode
// of a new file and drops its proof; a volume that goes uncommitted is
// removed with its proof.
struct OutputVolume {
    std::filesystem::path path;
    platform::File file;
    platform::OwnedTemp owned;
};

// The volume files behind a MultiVolumeWriter. Destroying it closes every
// volume and removes those not committed (with their proofs); the caller's
// guard removes them too, by name, when the set is lost.
struct OutputVolumeSet {
    bool split = false;               // a split size above kMaxUnsplitSize was given
    std::uint64_t volume_size = 0;    // bytes per volume in split mode
    std::filesystem::path destination;
    std::filesystem::path temp_path;  // the single output before it is moved
    std::vector<OutputVolume> volumes;
    std::optional<CancelFlag> cancel;  // attached by the caller
    // Without overwriting, split volumes are made under their final names
    // and a file that already has one stops the output (the first volume
    // is locked from before its name exists, so the set's names are held
    // for the whole run); with overwriting (not exclusive) they are made
    // under temporary names, renamed over the old set by the commit.
    bool exclusive = false;
    // Every file this set created, shared with its owner, so that the files
    // can still be deleted when the set itself is gone (a writer that ended
    // by an exception, such as an exhausted allocation).
    std::shared_ptr<std::vector<std::filesystem::path>> created =
        std::make_shared<std::vector<std::filesystem::path>>();

    // Creates missing parent folders and opens the first volume: the
    // destination's ".001" (or its temporary name) in split mode, else the
    // temporary sibling. Every volume is a new file.
    static Result<MultiVolumeWriter> create(const std::filesystem::path& destination, bool split_given,
                                            std::uint64_t split_size, bool exclusive = false);

    // Opens volumes until index i (from 0) is open, each a new file.
    // Volumes opened before a failure stay in the list. A file in the way
    // of a new one is named in the error.
    IoResult<void> open_through(std::size_t index);
};

class MultiVolumeWriter final : public Writer {
public:
    explicit MultiVolumeWriter(OutputVolumeSet set) : set_(std::move(set)) {}

    // Writes at the current position, at most to the end of the volume that
    // holds it; fails with the cancellation marker when the flag is set.
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;

    // Moves the write position (writers that patch a header go back).
    void seek(std::uint64_t position) noexcept { position_ = position; }
    std::uint64_t position() const noexcept { return position_; }
    // The highest position written so far: the output's length.
    std::uint64_t high_water() const noexcept { return high_water_; }

    void attach_cancel(CancelFlag flag) { set_.cancel = std::move(flag); }

    OutputVolumeSet& volume_set() noexcept { return set_; }
    const OutputVolumeSet& volume_set() const noexcept { return set_; }

private:
    OutputVolumeSet set_;
    std::uint64_t position_ = 0;
    std::uint64_t high_water_ = 0;
};

}  // namespace varmo
