// alz_extract.cpp - writing the entries of an ALZ archive into a folder.
//
// Entries go one after another on the calling thread, each decoded straight
// into its file. A name is refused when it reads as a Windows path that
// leaves the folder, and again when its canonical parent (links resolved)
// lies outside the canonical folder, so a link inside the folder cannot
// carry an entry out of it.
#include <algorithm>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "formats/alz/alz_archive.h"
#include "formats/alz/alz_decode.h"
#include "formats/egg/alz_egg_driver.h"
#include "varmo/platform/file.h"
#include "varmo/platform/fs.h"

namespace varmo {

namespace fs = std::filesystem;

namespace {

// The components of a name read as a Windows path ('\' already turned into
// '/'); nothing when it has a drive or UNC prefix, a root or "..".
std::optional<std::vector<std::string>> windows_components(const std::string& name) {
    if (!name.empty() && name[0] == '/') return std::nullopt;  // root, UNC, "//?/", "//./"
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (name.size() >= 2 && letter(name[0]) && name[1] == ':') return std::nullopt;  // drive
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        const std::size_t next = std::min(name.find('/', pos), name.size());
        std::string part = name.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        parts.push_back(std::move(part));
    }
    return parts;
}

bool starts_with_path(const fs::path& p, const fs::path& prefix) {
    auto a = p.begin();
    for (auto b = prefix.begin(); b != prefix.end(); ++b, ++a) {
        if (b->empty()) continue;  // a trailing separator
        if (a == p.end() || *a != *b) return false;
    }
    return true;
}

IoError from_ec(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// Folders already resolved in this extraction, by their joined path. The
// folder is the extraction's own new work folder, in which only this loop
// makes folders (and never links), so a folder resolved once stays so; and
// resolving each entry's parent anew costs a readlink for every component.
struct ResolvedFolders {
    std::optional<fs::path> root;
    std::unordered_map<std::string, fs::path> parents;
};

// The checked target of an entry, its parent folder created.
AlzResult<fs::path> entry_target(const fs::path& folder, const std::string& stored, ResolvedFolders& resolved) {
    std::string name = stored;
    std::replace(name.begin(), name.end(), '\\', '/');
    auto parts = windows_components(name);
    if (!parts || parts->empty()) return AlzError::text(AlzError::Kind::PathTraversal, name);

    std::error_code ec;
    if (!resolved.root) {
        if (auto made = platform::create_directories(folder); !made)
            return AlzError::io(AlzError::Kind::Io, std::move(made).error());
        fs::path canonical_root = fs::canonical(folder, ec);
        if (ec) return AlzError::io(AlzError::Kind::Io, from_ec(ec));
        resolved.root = std::move(canonical_root);
    }
    const fs::path& root = *resolved.root;
    fs::path parent = root;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) parent /= (*parts)[i];
    auto known = resolved.parents.find(parent.native());
    if (known == resolved.parents.end()) {
        if (auto made = platform::create_directories(parent); !made)
            return AlzError::io(AlzError::Kind::Io, std::move(made).error());
        fs::path real = fs::canonical(parent, ec);
        if (ec) return AlzError::io(AlzError::Kind::Io, from_ec(ec));
        known = resolved.parents.emplace(parent.native(), std::move(real)).first;
    }
    const fs::path& real_parent = known->second;
    fs::path target = real_parent / parts->back();
    if (!starts_with_path(target, root) || target == root)
        return AlzError::text(AlzError::Kind::PathTraversal, name);
    return target;
}

// One entry; the ALZ error of its failure.
AlzResult<void> extract_one(AlzArchive& archive, const AlzEntry& e, const fs::path& folder,
                            const std::optional<std::string>& password, ResolvedFolders& resolved) {
    auto keys = prepare_alz_keys(e, password);
    if (!keys) return std::move(keys).error();
    auto target = entry_target(folder, e.name, resolved);
    if (!target) return std::move(target).error();
    if (e.is_dir()) {
        if (auto made = platform::create_directories(*target); !made)
            return AlzError::io(AlzError::Kind::Io, std::move(made).error());
        return {};
    }
    if (auto pos = archive.reader.seek(SeekFrom::start(e.data_offset)); !pos)
        return AlzError::io(AlzError::Kind::Io, std::move(pos).error());
    auto file = platform::File::create_no_follow(*target);
    if (!file) return AlzError::io(AlzError::Kind::OpenDestination, std::move(file).error());
    LimitedReader data(archive.reader, e.compressed_size);
    auto crc = decode_alz_entry(data, *file, e, e.uncompressed_size, *keys);
    if (!crc) {
        file->close();
        (void)platform::remove_file(*target);
        return std::move(crc).error();
    }
    if (auto t = alz_dos_time_to_system_time(e.dos_time)) (void)platform::set_modified_time(*file, *t);
    file->close();
    if (*crc != e.crc32) {
        (void)platform::remove_file(*target);
        return AlzError::crc_mismatch(e.crc32, *crc);
    }
    return {};
}


}  // namespace

Result<EntryFailures> extract_alz(const fs::path& path, const fs::path& folder,
                                  const std::optional<std::string>& password,
                                  const std::optional<std::vector<std::string>>& selection,
                                  ProgressContext& progress, EntryFailures* before_fatal) {
    auto opened = open_alz(path);
    if (!opened) return alz_error_to_archive_error(std::move(opened).error());
    AlzArchive& archive = *opened;
    if (archive.has_encrypted_entries && !password) return ArchiveError::password_required();

    EntryFailures failures;
    ResolvedFolders resolved;
    const std::optional<std::unordered_set<std::string>> chosen = selection_set(selection);
    for (const AlzEntry& e : archive.entries) {
        if (chosen && !chosen->contains(e.name)) continue;
        VARMO_TRY(between_entries(progress, e.name));
        auto done = extract_one(archive, e, folder, password, resolved);
        if (done) continue;
        const bool early_end =
            done.error().kind() == AlzError::Kind::Io && done.error().io_error().kind == IoErrorKind::UnexpectedEof;
        if (auto fatal = record_entry_failure(failures, e.name, alz_error_to_archive_error(std::move(done).error()))) {
            if (before_fatal) *before_fatal = std::move(failures);
            return std::move(*fatal);
        }
        // The data ends inside this entry: the later ones cannot be there.
        if (early_end) return failures;
    }
    if (archive.truncated) failures.emplace_back(std::string(), ArchiveError::corrupt(kArchiveTruncatedText));
    return failures;
}

}  // namespace varmo
