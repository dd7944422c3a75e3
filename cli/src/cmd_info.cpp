// cmd_info.cpp - `info`: what detection found and a summary of the catalog.
//
// Detection is varmo_core's detect_archive; the summary needs list_archive
// (the archive catalog), which varmo_core does not have yet, so the listing
// step ends in its "Could not list" report with that error.
#include <fmt/format.h>

#include "commands.h"
#include "messages.h"
#include "output.h"
#include "password_prompt.h"
#include "varmo/detect.h"

namespace varmo::cli {

namespace {

// list_archive of varmo_core, once it is there.
Result<void> core_list_archive(const std::filesystem::path& /*archive*/, const OpenOptions& /*options*/) {
    return missing_core_operation("list archives");
}

constexpr std::size_t kSplitVolumes = 2;

}  // namespace

std::string detection_text(const DetectedArchive& detected) {
    std::string text = fmt::format("{}: {}\n", tr(text::kFormat), format_upper_name(detected.format));
    text += fmt::format("{}: {}\n", tr(text::kPath), path_display_string(detected.path));
    if (detected.volumes.size() >= kSplitVolumes) {
        text += fmt::format("{}: {}\n", tr(text::kVolumes), detected.volumes.size());
        for (const auto& volume : detected.volumes) text += fmt::format("  {}\n", path_display_string(volume));
    }
    if (detected.data_offset != 0) text += fmt::format("{}: {} bytes\n", tr(text::kSfxOffset), detected.data_offset);
    return text;
}

nlohmann::json detection_json(const DetectedArchive& detected) {
    return {
        {"concat", detected.joined},
        {"format", json_format_name(detected.format)},
        {"offset", detected.data_offset},
        {"path", path_display_string(detected.path)},
        {"volumes", json_path_list(detected.volumes)},
    };
}

ExitCode run_info(const InfoArgs& args) {
    std::string display = path_display_string(args.archive);
    auto detected = detect_archive(args.archive);
    if (!detected) return report_archive_error(detected.error(), args.json, display);

    auto listing = with_password_retry(args.password, display, [&](const std::optional<std::string>& password) {
        return core_list_archive(args.archive, OpenOptions{password, std::nullopt});
    });
    // Until the catalog exists, listing cannot succeed.
    const ArchiveError& error = listing.error();
    if (args.json) {
        print_json(nlohmann::json{{"detected", detection_json(*detected)},
                                  {"error", json_error(error)},
                                  {"ok", false},
                                  {"summary", nullptr}});
    } else {
        write_stdout(detection_text(*detected) +
                     fmt::format("{}: {}\n", tr(text::kCouldNotList), localized_error_message(error)));
    }
    return exit_code_for_error(error);
}

}  // namespace varmo::cli
