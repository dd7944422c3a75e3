// commands.h - the seven subcommands and the dispatch from the parse result.
//
// Each command returns the process exit code. The commands that run on the
// archive core call it through the functions named in each command's file;
// where the core operation is not part of varmo_core yet, the command
// reports that as the archive's error (code "other", exit code 1) instead
// of pretending to work.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "args.h"
#include "report.h"
#include "varmo/archive_format.h"
#include "varmo/error.h"

namespace varmo::cli {

ExitCode run_extract(const ExtractArgs& args, bool quiet);
ExitCode run_create(const CreateArgs& args, bool quiet);
ExitCode run_list(const ListArgs& args);
ExitCode run_test(const TestArgs& args, bool quiet);
ExitCode run_info(const InfoArgs& args);
ExitCode run_edit(const EditArgs& args, bool quiet);
ExitCode run_convert(const ConvertArgs& args, bool quiet);

// Runs the chosen subcommand on the calling thread.
ExitCode dispatch(const Cli& cli);

// The detection lines of `info` (Format, Path, Volumes, SFX offset) and its
// "detected" JSON object.
std::string detection_text(const DetectedArchive& detected);
nlohmann::json detection_json(const DetectedArchive& detected);

// The error of a command whose core operation this build does not have:
// "this build of varmo-cli cannot <what> yet".
ArchiveError missing_core_operation(std::string_view what);

}  // namespace varmo::cli
