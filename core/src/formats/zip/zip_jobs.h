// zip_jobs.h - the per-entry jobs of ZIP extraction and of the ZIP test.
//
// Both jobs choose the decoder the same way (choose_zip_decode_path):
// stored and deflated entries within fixed limits are decoded whole in
// memory, the other unencrypted methods that our decoders know are streamed
// through an EntryVerifier, and everything else (encrypted entries, the rarer
// methods) goes the password and container-reader way. The extraction job
// writes to the planned target and leaves entry failures to the extraction
// context; the test job discards the bytes and records its own failures.
// Only fatal errors leave a job, except a password that one entry refuses
// after another proved it (the working password is set): that entry fails
// alone, with its WrongPassword error as its Issue.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "varmo/error.h"
#include "extract/context.h"
#include "varmo/extract/records.h"
#include "varmo/io.h"
#include "varmo/progress.h"
#include "varmo/source.h"
#include "formats/zip/zip_catalog.h"
#include "formats/zip/zip_password.h"

namespace varmo {

// Decodes one planned file entry into its target. Success: written, or its
// failure recorded as an Issue. An error is fatal and stops the extraction.
Result<void> extract_zip_entry(ZipReadContext& zip, ExtractContext& ctx, const ZipEntry& entry,
                               const std::filesystem::path& target);

// A link entry, which extraction never makes: decodes and checks its data
// (the link's target) as the test does, so that damage found there becomes
// an Issue. An error is fatal and stops the extraction.
Result<void> check_zip_link_entry(ZipReadContext& zip, ExtractContext& ctx, const ZipEntry& entry);

// One password attempt's output: empties the file, then copies the decoded
// stream into it; on success `count` holds the bytes written.
Result<void> rewrite_output_from_stream(OutputFile& file, std::uint64_t& count, ProgressContext& progress,
                                        Reader& stream);

// What the jobs of one ZIP test share.
struct ZipTestEnvironment {
    ZipTestEnvironment(ProgressContext& progress, ZipReadContext& zip) : progress(progress), zip(zip) {}
    ProgressContext& progress;
    ZipReadContext& zip;
    std::atomic<std::uint64_t> byte_total{0};  // decoded bytes of the entries that passed
    Locked<std::vector<Issue>> issues;
};

// Decodes one file entry into a discarding sink. Success: passed (counted),
// or failed with an Issue recorded. An error is fatal and stops the test.
Result<void> test_zip_entry(ZipTestEnvironment& env, const ZipEntry& entry);

// Reads a stream to its end through copy_with_progress into a sink; on
// success stores the byte count, on failure leaves `count` as it was.
Result<void> drain_with_progress(Reader& stream, ProgressContext& progress, std::uint64_t& count);

}  // namespace varmo
