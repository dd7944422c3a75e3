// tar_walk.h - a TAR reader over a TAR-family archive for walking its headers.
//
// A plain TAR is read through its seekable source so that entry data is
// skipped by seeking (listing a large archive reads only its headers); a
// compressed TAR can only be read through its decoded stream. Both skip zero
// blocks, as open_stream_reader does, so concatenated archives are walked to
// the end.
#pragma once

#include <optional>
#include <string_view>

#include "varmo/archive_format.h"
#include "varmo/error.h"
#include "formats/tar/tar_reader.h"

namespace varmo::tar {

// The reader over `archive` (any TAR-family format); the errors of opening
// its source or its decoder are returned unchanged.
Result<TarReader> open_tar_walk(const DetectedArchive& archive);

// Whether the entry is a record that only carries facts for the archive or
// for another entry (GNU long names, volume labels and name lists, PAX and
// Solaris extended and global headers, Solaris ACLs and extended
// attributes): never listed, written or counted, never a name of its own.
bool is_metadata_entry(const TarEntry& entry) noexcept;

// A part of a file continued from another volume of a multi-volume set:
// this archive holds a fragment of the file, which no report may pass off
// as the whole one. The damage every report says (Corrupt, with where the
// part starts; naming the file when `name` is given, for texts that are not
// an entry's issue), nothing for any other entry.
std::optional<ArchiveError> continuation_damage(const TarEntry& entry, std::string_view name = {});

// A regular entry made a folder by its name ending in '/' (the old way of
// storing folders) that still declares data: the header is damaged, as the
// name and the size cannot both be right. The reader passes over the data
// by the size; this is the damage every report says (Corrupt, with the
// byte count; naming the folder when `name` is given, for texts that are
// not an entry's issue), nothing for any other entry.
std::optional<ArchiveError> folder_data_damage(const TarEntry& entry, std::string_view name = {});

}  // namespace varmo::tar
