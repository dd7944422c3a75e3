// tar_names.cpp - decoding TAR entry names, one encoding per archive.
//
// The choice is made lazily, at the first name beyond ASCII that could be in
// a legacy code page (a valid UTF-8 name that no code page reads as well is
// not), so an archive of UTF-8 (or ASCII) names costs little extra. When a
// choice is needed without a usable label, the archive is read once more from
// its start by an independent reader: the choice then sees the names of the
// whole archive, as for ZIP, not only those before the first odd one, and the
// caller's reader is left where it is.
//
// Only the names the choice samples matter: the walk keeps the non-ASCII
// names up to the sample limit and stops there, instead of holding (and
// decompressing) the rest. Once chosen, the encoding is that of the legacy
// names; a name that reads clearly better as UTF-8 is still read as UTF-8 (an
// archive added to by two programs), unless the user named the encoding.
#include "formats/tar/tar_names.h"

#include <algorithm>

#include "formats/tar/tar_walk.h"
#include "names/names.h"
#include "varmo/platform/text.h"

namespace varmo {
namespace {

// detect_name_encoding feeds names while its sample holds at most this many
// bytes (each name counted with one separator byte).
constexpr std::size_t kNameSampleLimit = 0xFFFF;

bool has_non_ascii(std::string_view s) noexcept {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The non-ASCII entry paths of the archive, read from its start by a reader of
// its own, as far as the detector will look at them. Opening failures give
// nothing and a damaged header ends the list: both only shorten it.
std::vector<std::string> gather_name_sample(const DetectedArchive& archive) {
    std::vector<std::string> sample;
    auto reader = tar::open_tar_walk(archive);
    if (!reader) return sample;
    std::size_t sample_bytes = 0;
    while (sample_bytes <= kNameSampleLimit) {
        auto next = reader->next_entry();
        if (!next || !*next) break;
        // PAX paths are UTF-8 whatever the other names are: they say
        // nothing of the archive's legacy encoding.
        if (tar::is_metadata_entry(**next) || (*next)->path_is_utf8 || !has_non_ascii((*next)->path)) continue;
        sample_bytes += (*next)->path.size() + 1;
        sample.push_back(std::move((*next)->path));
    }
    return sample;
}

}  // namespace

TarNameContext::TarNameContext(const DetectedArchive& archive_in, std::optional<std::string> label_in)
    : archive(archive_in), label(std::move(label_in)) {
    if (label) encoding = encoding_for_label(*label);
    labelled = encoding.has_value();
}

NameEncoding choose_name_encoding(std::optional<std::string_view> label, std::span<const std::string_view> names,
                                  NameOrigin origin) {
    if (label) {
        if (auto known = encoding_for_label(*label)) return *known;
    }
    return detect_name_encoding(names, origin);
}

NameEncoding tar_name_encoding(const TarNameContext& context, std::string_view path, bool known_utf8) {
    if (known_utf8 || !context.encoding) return NameEncoding::utf8();
    if (context.labelled) return *context.encoding;
    return encoding_of_name(path, *context.encoding, context.legacy_parts, NameOrigin::Unix, context.utf8_beside);
}

namespace {

// Whether a name met before any choice is read as UTF-8 without one: it
// reads as UTF-8 and in no code page as well. After enough such names the
// archive is taken to be UTF-8 and valid names are no longer checked.
bool utf8_before_choice(TarNameContext& context, std::string_view path) {
    if (context.utf8_names >= utf8_checks_before_trust()) return platform::is_valid_utf8(path);
    if (!reads_clearly_as_utf8(path)) return false;
    ++context.utf8_names;
    return true;
}

}  // namespace

std::string decode_tar_entry_name(TarNameContext& context, std::string_view path, bool known_utf8,
                                  bool* undecodable) {
    if (known_utf8) return normalize_entry_name(decode_name_bytes(path, true, NameEncoding::utf8(), undecodable));
    const bool non_ascii = has_non_ascii(path);
    if (non_ascii) context.legacy_non_ascii = true;
    // The choice is made over the whole archive's names, as for ZIP, at the
    // first name that could be in a legacy code page: a short legacy name may
    // be valid UTF-8, and only the other names tell.
    if (!context.encoding && non_ascii && !utf8_before_choice(context, path)) {
        std::vector<std::string> gathered;
        if (!context.walked) {
            gathered = gather_name_sample(context.archive);
            context.walked = true;
        }
        int checked = 0;
        for (const std::string& name : gathered) {
            context.legacy_parts.add(name);
            // At most the first few valid names are looked at.
            const bool valid =
                has_non_ascii(name) && platform::is_valid_utf8(name) && checked++ < utf8_checks_before_trust();
            if (valid) count_clear_utf8(context.utf8_beside, name);
            if (!context.utf8_beside.by_chance && valid) context.utf8_beside.by_chance = valid_utf8_by_chance(name);
            if (has_non_ascii(name) && !platform::is_valid_utf8(name)) ++context.utf8_beside.legacy;
        }
        context.utf8_beside.looked = true;
        std::vector<std::string_view> names(gathered.begin(), gathered.end());
        // The walk from the start has met this name already unless it stopped
        // short of it; counting it twice would weigh it twice.
        if (std::find(gathered.begin(), gathered.end(), path) == gathered.end()) names.push_back(path);
        std::optional<std::string_view> label;
        if (context.label) label = *context.label;
        context.encoding = choose_name_encoding(label, names, NameOrigin::Unix);
    }
    const NameEncoding encoding = tar_name_encoding(context, path, false);
    bool lost = false;
    std::string text = decode_name_bytes(path, encoding.is_utf8(), encoding, &lost);
    if (!context.labelled && !lost) lost = mask_name_of_another_page(path, text, encoding, NameOrigin::Unix);
    if (undecodable) *undecodable = lost;
    return normalize_entry_name(text);
}

std::string tar_names_report(const TarNameContext& context) {
    if (!context.legacy_non_ascii || !context.encoding) return "UTF-8";
    return std::string(context.encoding->report_name());
}

}  // namespace varmo
