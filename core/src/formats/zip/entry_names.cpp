// entry_names.cpp - decoding a ZIP archive's entry names and comment.
//
// The code-page choice is shared with the other readers (codepage.h); this
// only maps ZIP entries onto it.
#include "names/codepage.h"
#include "formats/zip/zip_catalog.h"

#include <algorithm>

namespace varmo {
namespace {

bool has_non_ascii(std::string_view s) noexcept {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Where the names the detection reads were written: the host of most of
// the entries not flagged as UTF-8 whose names go beyond ASCII (of all the
// entries when there are none); the more common of DOS and Unix on a tie.
NameOrigin zip_names_origin(const std::vector<ZipEntry>& entries) {
    int counts[4] = {};
    bool legacy = false;
    for (const ZipEntry& e : entries) legacy = legacy || (!e.utf8 && has_non_ascii(e.raw_name));
    for (const ZipEntry& e : entries) {
        if (legacy && (e.utf8 || !has_non_ascii(e.raw_name))) continue;
        ++counts[static_cast<std::size_t>(zip_host_origin(static_cast<std::uint8_t>(e.version_made_by >> 8)))];
    }
    const int dos = counts[static_cast<std::size_t>(NameOrigin::DosZip)];
    const int from_unix = counts[static_cast<std::size_t>(NameOrigin::Unix)];
    const int unknown = counts[static_cast<std::size_t>(NameOrigin::Unknown)];
    if (dos == 0 && from_unix == 0) return NameOrigin::Unknown;
    if (unknown > dos && unknown > from_unix) return NameOrigin::Unknown;
    return dos >= from_unix ? NameOrigin::DosZip : NameOrigin::Unix;
}

}  // namespace

ZipNames decode_zip_entry_names(std::vector<ZipEntry>& entries, std::string_view comment_bytes,
                                const OpenOptions& options, bool hosts_known) {
    std::vector<RawEntryName> raw;
    raw.reserve(entries.size());
    for (const ZipEntry& e : entries) {
        RawEntryName r;
        r.bytes = e.raw_name;
        r.utf8 = e.utf8;
        if (e.unicode_name) r.unicode_name = std::string_view(*e.unicode_name);
        raw.push_back(r);
    }
    DecodedArchiveNames decoded = decode_archive_names(raw, comment_bytes, options,
                                                       hosts_known ? zip_names_origin(entries) : NameOrigin::Unknown);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].name = std::move(decoded.names[i]);
        entries[i].stored_name = std::move(decoded.stored[i]);
        entries[i].name_undecodable = decoded.undecodable[i];
    }
    return ZipNames{std::move(decoded.encoding), std::move(decoded.comment)};
}

}  // namespace varmo
