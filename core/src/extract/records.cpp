// records.cpp - issue records and the callers' extraction defaults.
#include "varmo/extract/records.h"

#include <fmt/format.h>

#include "extract/non_regular_files.h"

namespace varmo {

namespace {

// A special file is reported like an input that cannot be read.
constexpr std::string_view kSpecialFileCode = "io";

// Maps the kind to the words used in the issue message; None, and any value the switch does not
// list, falls through to the generic "a special file".
std::string_view special_file_kind(platform::SpecialFile special) {
    switch (special) {
        case platform::SpecialFile::Fifo: return "a named pipe";
        case platform::SpecialFile::Socket: return "a socket";
        case platform::SpecialFile::CharacterDevice: return "a character device";
        case platform::SpecialFile::BlockDevice: return "a block device";
        case platform::SpecialFile::None: break;
    }
    return "a special file";
}

}  // namespace

// The issue carries the code "io"; for a Fifo at "a/p" the message reads "not a regular file or
// folder (a named pipe); left out".
Issue special_file_issue(std::string_view path, platform::SpecialFile special) {
    return Issue{std::string(path), std::string(kSpecialFileCode),
                 fmt::format("not a regular file or folder ({}); left out", special_file_kind(special))};
}

// The issue already names its entry, so the path is taken out of the reader's message. When the
// error's text is the path itself and the error is a checksum or corruption, a short fixed message
// replaces it. Otherwise the first "path: " is erased, so "a/b.txt: short read" becomes "short
// read". With an empty path the message stays whole.
Issue Issue::from_error(std::string_view path, const ArchiveError& error) {
    std::string message = error.message();
    if (!path.empty()) {
        // The issue names its entry; the reader's text named it too.
        if (error.text() == path && (error.is(ArchiveError::Kind::Checksum) || error.is(ArchiveError::Kind::Corrupt))) {
            message = error.is(ArchiveError::Kind::Checksum) ? "checksum mismatch in the data"
                                                             : "the archive is damaged: its data";
        } else {
            const std::string named = std::string(path) + ": ";
            if (auto at = message.find(named); at != std::string::npos) message.erase(at, named.size());
        }
    }
    return Issue{std::string(path), std::string(error.code()), std::move(message)};
}

ExtractOptions ExtractOptions::for_extract_command(std::filesystem::path destination) {
    ExtractOptions o;
    // An empty destination means the current folder.
    o.destination = destination.empty() ? std::filesystem::path(".") : std::move(destination);
    o.keep_times = true;
    o.copy_zone_identifier = true;
    o.skip_junk = true;
    o.overwrite = OverwritePolicy::Rename;
    return o;
}

ExtractOptions ExtractOptions::for_conversion(std::filesystem::path work_folder) {
    ExtractOptions o;
    o.destination = std::move(work_folder);
    o.keep_times = true;
    o.copy_zone_identifier = false;
    o.skip_junk = true;
    o.keep_stored_names = true;
    o.overwrite = OverwritePolicy::Rename;
    return o;
}

// Unlike a conversion, editing keeps junk entries and overwrites existing files instead of
// renaming beside them.
ExtractOptions ExtractOptions::for_editing(std::filesystem::path work_folder) {
    ExtractOptions o;
    o.destination = std::move(work_folder);
    o.keep_times = true;
    o.copy_zone_identifier = false;
    o.skip_junk = false;
    o.keep_stored_names = true;
    o.overwrite = OverwritePolicy::Overwrite;
    return o;
}

// The first set flag wins, in the order overwrite, skip, newer. With skip and newer both set, the
// policy is Skip. With no flag set, it is Rename.
OverwritePolicy overwrite_policy_from_flags(bool overwrite, bool skip, bool newer) noexcept {
    if (overwrite) return OverwritePolicy::Overwrite;
    if (skip) return OverwritePolicy::Skip;
    if (newer) return OverwritePolicy::Newer;
    return OverwritePolicy::Rename;
}

}  // namespace varmo
