// entry_names.cpp - decoding a ZIP archive's entry names and comment.
//
// The code-page choice is shared with the other readers (codepage.h); this
// only maps ZIP entries onto it.
#include "names/codepage.h"
#include "formats/zip/zip_catalog.h"

namespace varmo {

ZipNames decode_zip_entry_names(std::vector<ZipEntry>& entries, std::string_view comment_bytes,
                                const OpenOptions& options) {
    std::vector<RawEntryName> raw;
    raw.reserve(entries.size());
    for (const ZipEntry& e : entries) {
        RawEntryName r;
        r.bytes = e.raw_name;
        r.utf8 = e.utf8;
        if (e.unicode_name) r.unicode_name = std::string_view(*e.unicode_name);
        raw.push_back(r);
    }
    DecodedArchiveNames decoded = decode_archive_names(raw, comment_bytes, options);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].name = std::move(decoded.names[i]);
        entries[i].stored_name = std::move(decoded.stored[i]);
        entries[i].name_undecodable = decoded.undecodable[i];
    }
    return ZipNames{std::move(decoded.encoding), std::move(decoded.comment)};
}

}  // namespace varmo
