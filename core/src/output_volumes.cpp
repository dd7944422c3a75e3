// output_volumes.cpp - creating output volume sets and writing across them.
#include "output_volumes.h"

#include <fmt/format.h>
#include <system_error>

#include "create/test_hold.h"
#include "varmo/create.h"
#include "varmo/fsutil.h"
#include "varmo/platform/file_lock.h"
#include "varmo/platform/text.h"
#include "varmo/temporaries.h"

namespace varmo {

std::filesystem::path split_volume_path(const std::filesystem::path& destination, std::uint64_t n) {
    return std::filesystem::path(fmt::format("{}.{:03}", destination.native(), n));
}

Result<MultiVolumeWriter> OutputVolumeSet::create(const std::filesystem::path& destination, bool split_given,
                                                  std::uint64_t split_size, bool exclusive) {
    const std::filesystem::path parent = destination.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return ArchiveError::io(IoError::from_errno(ec.value()));
    }
    OutputVolumeSet set;
    set.split = split_given && split_size > kMaxUnsplitSize;
    set.volume_size = split_size;
    set.destination = destination;
    set.temp_path = temp_sibling_path(destination);
    set.exclusive = exclusive;
    if (auto opened = set.open_through(0); !opened) {
        // A new set whose first name another program holds: that one is
        // writing the set, and nothing of it is touched.
        if (set.split && exclusive && opened.error().kind == IoErrorKind::AlreadyExists) {
            auto held = platform::PathLock::try_lock(split_volume_path(destination, 1));
            if (!held && held.error().kind == IoErrorKind::ResourceBusy)
                return ArchiveError::other(std::string(kArchiveBusyText));
        }
        return ArchiveError::io(std::move(opened).error());
    }
    return MultiVolumeWriter(std::move(set));
}

IoResult<void> OutputVolumeSet::open_through(std::size_t index) {
    while (volumes.size() <= index) {
        // Volumes that replace a set go under temporary names until the
        // new set is complete: the old one stays whole until then.
        std::filesystem::path path = !split      ? temp_path
                                     : exclusive ? split_volume_path(destination, volumes.size() + 1)
                                                 : temp_sibling_path(split_volume_path(destination, volumes.size() + 1));
        platform::File file;
        platform::OwnedTemp owned;
        // The first volume of a new set is held from before its name
        // exists: an overwriting creation of the same set waits for this
        // one instead of renaming its volumes over ours.
        const bool held = split && exclusive && volumes.empty();
        // The part files of a set that replaces another are what the next
        // run must prove should the machine lose power before their group
        // is in: their proofs reach the disk before they have their names.
        const auto sync = split && !exclusive ? platform::ProofSync::BeforeName : platform::ProofSync::Lazy;
        auto made = make_temporary(TemporaryKind::File, TemporaryRemoval::WhenQuick,
                                   [&]() -> IoResult<std::filesystem::path> {
                                       VARMO_TRY_ASSIGN(owned, held ? platform::OwnedTemp::create_held_file(path, file)
                                                                    : platform::OwnedTemp::create_file(path, file, sync));
                                       return path;
                                   });
        if (!made) {
            IoError e = std::move(made).error();
            // "File exists" alone would seem to be about the destination.
            if (e.kind == IoErrorKind::AlreadyExists)
                e.text = fmt::format("{} already exists", platform::lossy_utf8(strip_verbatim_prefix(path).native()));
            return e;
        }
        // Recorded until the output is committed or removed.
        made->release();
        if (created) created->push_back(path);
        volumes.push_back(OutputVolume{std::move(path), std::move(file), std::move(owned)});
        press_point("create-volume");
        hold_for_test("create-volume");
    }
    return {};
}

IoResult<std::size_t> MultiVolumeWriter::write(std::span<const std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    if (set_.cancel && set_.cancel->is_cancelled()) return cancelled_io_error();

    std::uint64_t volume = 0;
    std::uint64_t offset = position_;
    if (set_.split) {
        volume = position_ / set_.volume_size;
        offset = position_ % set_.volume_size;
        const std::uint64_t room = set_.volume_size - offset;
        if (buf.size() > room) buf = buf.first(static_cast<std::size_t>(room));
    }
    if (volume >= set_.volumes.max_size())
        return IoError::make(IoErrorKind::InvalidInput, "output position beyond the last possible volume");
    VARMO_TRY(set_.open_through(static_cast<std::size_t>(volume)));
    VARMO_TRY(set_.volumes[static_cast<std::size_t>(volume)].file.write_all_at(offset, buf));
    position_ += buf.size();
    if (position_ > high_water_) high_water_ = position_;
    return buf.size();
}

}  // namespace varmo
