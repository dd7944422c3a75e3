// cmd_info.cpp - `info`: what detection found and a summary of the catalog.
//
// A detection error ends the command; a listing error after a successful
// detection is part of the report ("Could not list", or "ok": false).
#include <fmt/format.h>

#include "catalog_view.h"
#include "commands.h"
#include "messages.h"
#include "output.h"
#include "progress_line.h"
#include "text_layout.h"
#include "varmo/detect.h"

namespace varmo::cli {

namespace {

// A detected archive lists its volumes only when it has at least this many, so a single-file
// archive shows no Volumes block.
constexpr std::size_t kSplitVolumes = 2;
constexpr double kPercent = 100.0;

struct EntryCounts {
    std::uint64_t files = 0;
    std::uint64_t dirs = 0;
};

// Each entry is counted once: the conditional picks which counter to increment, so directories go
// to dirs and every other entry goes to files.
EntryCounts count_entries(const ArchiveCatalog& catalog) {
    EntryCounts counts;
    for (const auto& e : catalog.entries) (e.is_dir ? counts.dirs : counts.files) += 1;
    return counts;
}

// Builds the plain-text summary that follows the detection lines: counts, total and archive size,
// each as a raw byte count and as a formatted size, then the ratio and the archive notes.
std::string summary_text(const ArchiveCatalog& catalog) {
    EntryCounts counts = count_entries(catalog);
    std::string text = shown_format("{}: {}, {}: {}\n", tr(text::kFiles), counts.files, tr(text::kFolders),
                                   counts.dirs);
    text += shown_format("{}: {} ({})\n", tr(text::kTotalSize), catalog.total_size, format_size(catalog.total_size));
    text += shown_format("{}: {} ({})\n", tr(text::kArchiveSize), catalog.archive_size,
                        format_size(catalog.archive_size));
    // The ratio line is left out when the total size is zero, so an empty archive never divides by
    // zero. For example, 250 archive bytes over 1000 total bytes gives "25.0%".
    if (catalog.total_size != 0) {
        double ratio =
            static_cast<double>(catalog.archive_size) / static_cast<double>(catalog.total_size) * kPercent;
        text += shown_format("{}: {:.1f}%\n", tr(text::kRatio), ratio);
    }
    return text + archive_notes_text(catalog);
}

// The JSON form of the same summary. Keys are written in alphabetical order, and an absent comment
// or encoding becomes JSON null instead of being left out.
nlohmann::json summary_json(const ArchiveCatalog& catalog) {
    EntryCounts counts = count_entries(catalog);
    auto text_or_null = [](const std::optional<std::string>& t) -> nlohmann::json {
        return t ? json_text_value(*t) : nlohmann::json(nullptr);
    };
    return {
        {"archiveSize", catalog.archive_size},
        {"comment", text_or_null(catalog.comment)},
        {"dirs", counts.dirs},
        {"encoding", text_or_null(catalog.encoding)},
        {"encrypted", catalog.encrypted},
        {"files", counts.files},
        {"format", json_format_name(catalog.format)},
        {"headerEncrypted", catalog.header_encrypted},
        {"solid", catalog.solid},
        {"totalSize", catalog.total_size},
        {"truncated", catalog.truncated},
        {"volumes", json_path_list(catalog.volumes)},
        {"warnings", json_string_list(catalog.warnings)},
    };
}

}  // namespace

// The Volumes block and the SFX line are optional. A nonzero data_offset means the archive data
// starts after some leading bytes, and that count is shown in bytes.
std::string detection_text(const DetectedArchive& detected) {
    std::string text = shown_format("{}: {}\n", tr(text::kFormat), format_upper_name(detected.format));
    text += shown_format("{}: {}\n", tr(text::kPath), path_display_string(detected.path));
    if (detected.volumes.size() >= kSplitVolumes) {
        text += shown_format("{}: {}\n", tr(text::kVolumes), detected.volumes.size());
        for (const auto& volume : detected.volumes) text += shown_format("  {}\n", path_display_string(volume));
    }
    if (detected.data_offset != 0) text += shown_format("{}: {} bytes\n", tr(text::kSfxOffset), detected.data_offset);
    return text;
}

// Unlike the text form, the JSON always carries the volume list and the offset, even for one
// volume or a zero offset.
nlohmann::json detection_json(const DetectedArchive& detected) {
    return {
        {"concat", detected.joined},
        {"format", json_format_name(detected.format)},
        {"offset", detected.data_offset},
        {"path", path_display_string(detected.path)},
        {"volumes", json_path_list(detected.volumes)},
    };
}

// Detection runs first and is the only step whose error stops the command. The catalog is opened
// afterwards, so its error is printed inside the report next to the detection result.
ExitCode run_info(const InfoArgs& args) {
    std::string display = path_display_string(args.archive);
    auto detected = detect_archive(args.archive);
    if (!detected) return report_archive_error(detected.error(), args.json, display);

    // info has no --encoding: names are read with none.
    auto catalog = open_catalog_interactive(args.archive, args.password, std::nullopt);
    if (args.json) {
        print_json(nlohmann::json{
            {"detected", detection_json(*detected)},
            {"error", catalog ? nlohmann::json(nullptr) : json_error(catalog.error())},
            {"ok", catalog.has_value()},
            {"summary", catalog ? summary_json(*catalog) : nlohmann::json(nullptr)},
        });
    } else {
        std::string text = detection_text(*detected);
        if (catalog) {
            text += summary_text(*catalog);
        } else {
            text += shown_format("{}: {}\n", tr(text::kCouldNotList), localized_error_message(catalog.error()));
        }
        write_stdout(text);
    }
    // A listing error still decides the exit code after the report is printed. A catalog marked
    // truncated gives the integrity code even though its summary was shown.
    if (!catalog) return exit_code_for_error(catalog.error());
    return catalog->truncated ? kExitIntegrity : kExitOk;
}

}  // namespace varmo::cli
