// tar_names.h - entry names of TAR-family archives.
//
// A TAR header stores a path as bytes with no mark of their character set.
// Names that are valid UTF-8 are read as UTF-8 until the first one that is
// not; then one encoding is chosen for the rest of the archive: the user's
// label when it names a known encoding, otherwise one detected over the names
// of the whole archive, which is read a second time (once) to gather them.
// Keeping that choice per archive makes every later name of the archive
// decode the same way.
//
// The catalog, the archive test and the streaming TAR extraction each keep
// one TarNameContext per operation and call decode_tar_entry_name from the
// thread that reads the entries.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varmo/archive_format.h"
#include "names/codepage.h"

namespace varmo {

// The name-decoding state of one operation on one TAR-family archive.
struct TarNameContext {
    // Fills `encoding` from the label when it names a known encoding.
    TarNameContext(const DetectedArchive& archive, std::optional<std::string> label);

    // The archive whose names are decoded; read again for the second walk.
    // Borrowed: it must outlive the context.
    const DetectedArchive& archive;
    // The name-encoding label of the operation's options.
    std::optional<std::string> label;
    // The encoding chosen for this archive; set at most once.
    std::optional<NameEncoding> encoding;
    // Whether the archive has been read a second time to gather its names.
    bool walked = false;
    // Whether `encoding` is the one the label names (every name is read in
    // it), rather than the one detected for the legacy names.
    bool labelled = false;
    // Whether a name not known to be UTF-8 had a byte beyond ASCII.
    bool legacy_non_ascii = false;
    // Names read as UTF-8 before any choice because no code page reads them
    // as well.
    int utf8_names = 0;
    // What the archive's other names tell of a short valid UTF-8 name:
    // names a program wrote in UTF-8 (reading clearly so) beside its legacy
    // ones, or legacy names valid as UTF-8 by chance.
    Utf8Beside utf8_beside;
    // The parts of the legacy names the choice saw: a valid UTF-8 name that
    // shares one (a folder beside its files) is read in their code page.
    LegacyNameParts legacy_parts;
};

// The encoding a listing reports for the names decoded so far, as for ZIP:
// "UTF-8" unless a name not known to be UTF-8 had a non-ASCII byte, then the
// report name of the encoding chosen ("UTF-8" while none is).
std::string tar_names_report(const TarNameContext& context);

// The normal-form name of one entry from its full path bytes (GNU long names
// and PAX "path" records applied). A name that reads clearly as UTF-8
// (reads_clearly_as_utf8) is decoded as UTF-8 while no encoding is chosen;
// the first other name beyond ASCII chooses the archive's encoding
// (choose_name_encoding over the gathered names followed by this one), and
// later names are read as tar_name_encoding says. Never fails: undecodable
// bytes become U+FFFD, and `undecodable`, when given, is set to whether some
// did. `known_utf8`: the path is UTF-8 by definition (a PAX record) and takes
// no part in the choice.
std::string decode_tar_entry_name(TarNameContext& context, std::string_view path, bool known_utf8 = false,
                                  bool* undecodable = nullptr);

// The encoding decode_tar_entry_name reads a path in, given the choice made
// so far: UTF-8 before any; the label's for every name; else the detected
// one, but UTF-8 for a valid UTF-8 name that the detected one reads clearly
// worse and that shares no part with the legacy names (encoding_of_name).
NameEncoding tar_name_encoding(const TarNameContext& context, std::string_view path, bool known_utf8 = false);

// The encoding of a set of names: the label's when it names a known encoding;
// otherwise UTF-8 when every non-ASCII name is valid UTF-8; otherwise the
// code page the names read best in (detect_name_encoding, the same choice as
// for ZIP) for names of the origin: Unix for TAR. Also used for CAB names.
NameEncoding choose_name_encoding(std::optional<std::string_view> label, std::span<const std::string_view> names,
                                  NameOrigin origin);

}  // namespace varmo
