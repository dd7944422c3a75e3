// pipeline.h - the creation pipeline behind create_archive, with the writer
// given, so the steps around any writer (naming, self-exclusion, totals,
// free space, commit or discard) are one piece of code whatever the format.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "write/writer.h"
#include "varmo/create.h"

namespace varmo {

// create_archive after its format checks: everything from "nothing to
// compress" on, with `writer` writing the archive.
Result<CreateReport> create_with_writer(ArchiveWriter writer, std::span<const std::filesystem::path> inputs,
                                        const std::filesystem::path& destination, const CreateOptions& options,
                                        ProgressContext& progress,
                                        std::span<const std::filesystem::path> leave_out);

// A writer with state of its own (the format's writers are plain functions).
using BoundWriter = std::function<WriterResult(std::span<const InputItem> inputs, MultiVolumeWriter output,
                                               const CreateOptions& options, ProgressContext& progress,
                                               CreateReport& report)>;

// create_with_writer from inputs already gathered: naming, self-exclusion,
// totals, free space, writing and commit. `report` brings gathering's
// issues; an empty item list writes an archive without entries.
Result<CreateReport> create_gathered(BoundWriter writer, std::vector<InputItem> items,
                                     const std::filesystem::path& destination, const CreateOptions& options,
                                     ProgressContext& progress, std::span<const std::filesystem::path> leave_out,
                                     CreateReport report);

// create_archive_from_folder with the gathered items handed to `adjust`
// (which may change or drop them) before anything is counted or written,
// and written by `writer` (the format's own when empty).
Result<CreateReport> create_from_folder_with(const std::filesystem::path& folder,
                                             const std::filesystem::path& destination, const CreateOptions& options,
                                             ProgressContext& progress,
                                             const std::function<void(std::vector<InputItem>&)>& adjust,
                                             BoundWriter writer);

// Refuses, before anything is written, an output that would replace a
// file named among `inputs` (compared as files, so a link or another
// spelling of the path counts): Other with input_is_output_text. The
// caller passes the files an overwriting output would replace.
Result<void> refuse_replacing_an_input(std::span<const std::filesystem::path> inputs,
                                       std::span<const std::filesystem::path> replaced);

// The destination with the format's extension: "backup" becomes
// "backup.zip"; an existing extension is never replaced.
std::filesystem::path with_format_extension(const std::filesystem::path& destination, ArchiveFormat format);

// The files an overwriting output replaces: the destination (with the
// format's extension) and, when split, every numbered volume that exists
// now.
std::vector<std::filesystem::path> replaced_files(const std::filesystem::path& destination, ArchiveFormat format,
                                                  bool split_given);

}  // namespace varmo
