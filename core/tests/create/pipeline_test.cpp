// Tests of the creation pipeline around a writer: naming, free names,
// keeping the output out of its inputs, commit and discard, cancellation
// and the report's counts. A small test writer stands in for the formats:
// it writes each input's name and bytes, leaves out files named "bad*"
// (issue "io") and records files named "changed*" (issue "changed").
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "create/commit.h"
#include "create/pipeline.h"
#include "write/progress_reader.h"
#include "varmo/create.h"
#include "varmo/platform/file.h"
#include "varmo/platform/owned_temp.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::files_in;
using testing::TempDir;
using testing::write_file;

// When set, the test writer fails after writing this many inputs.
std::size_t g_fail_after = SIZE_MAX;
// When set, the test writer throws after writing this many inputs, as an
// exhausted allocation deep in a writer would.
std::size_t g_throw_after = SIZE_MAX;
// When set, runs before the test writer writes its first input.
std::function<void()> g_before_writing;
// When set, runs once the test writer has written everything.
std::function<void(ProgressContext&)> g_after_writing;

WriterResult test_writer(std::span<const InputItem> inputs, MultiVolumeWriter out, const CreateOptions&,
                         ProgressContext& progress, CreateReport& report) {
    auto fail = [&](ArchiveError e) { return WriterFailure{std::move(e), std::move(out.volume_set())}; };
    std::size_t written = 0;
    if (g_before_writing) g_before_writing();
    for (const auto& item : inputs) {
        if (written == g_throw_after) throw std::bad_alloc();
        if (written++ == g_fail_after) return fail(ArchiveError::io(IoError::from_errno(ENOSPC)));
        const std::string leaf = item.source_path.filename().string();
        if (leaf.rfind("bad", 0) == 0) {
            report.skipped.push_back(Issue{item.archive_name, "io", "I/O error: unreadable"});
            continue;
        }
        if (leaf.rfind("changed", 0) == 0) report.skipped.push_back(Issue{item.archive_name, "changed", "shorter"});
        std::string record = item.archive_name + (item.is_dir ? "/\n" : "\n");
        if (!item.is_dir) record += read_file(item.source_path) + "\n";
        auto r = out.write_all({reinterpret_cast<const std::uint8_t*>(record.data()), record.size()});
        if (!r) return fail(ArchiveError::io(std::move(r).error()));
        progress.add_done_entries();
    }
    if (g_after_writing) g_after_writing(progress);
    return out;
}

Result<CreateReport> create(const std::vector<fs::path>& inputs, const fs::path& dest, CreateOptions options = {},
                            ProgressContext* progress = nullptr, std::vector<fs::path> leave_out = {}) {
    ProgressContext own;
    return create_with_writer(test_writer, inputs, dest, options, progress ? *progress : own, leave_out);
}

TEST(CreatePipeline, TheFormatExtensionIsAddedUnlessTheNameHasIt) {
    TempDir dir;
    write_file(dir / "in.txt", "data");
    struct Case {
        const char* dest;
        ArchiveFormat format;
        const char* written;
    };
    const Case cases[] = {
        {"out", ArchiveFormat::Zip, "out.zip"},           {"Data.ZIP", ArchiveFormat::Zip, "Data.ZIP"},
        {"x.TGZ", ArchiveFormat::TarGz, "x.TGZ"},         {"x.tgz", ArchiveFormat::Tar, "x.tgz.tar"},
        {"a.zip", ArchiveFormat::SevenZip, "a.zip.7z"},   {"n.txt", ArchiveFormat::SevenZip, "n.txt.7z"},
        {"b.tbz2", ArchiveFormat::TarBz2, "b.tbz2.tar.bz2"},
    };
    for (const auto& c : cases) {
        CreateOptions options;
        options.format = c.format;
        auto r = create({dir / "in.txt"}, dir / "out" / c.dest, options);
        ASSERT_TRUE(r) << c.dest;
        EXPECT_EQ(r->path, dir / "out" / c.written);
        EXPECT_EQ(read_file(dir / "out" / c.written), "in.txt\ndata\n");
    }
}

TEST(CreatePipeline, ATakenNameGivesTheNextFreeOneUnlessOverwriting) {
    TempDir dir;
    write_file(dir / "in.txt", "new");
    write_file(dir / "out.zip", "old");
    auto r = create({dir / "in.txt"}, dir / "out.zip");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, dir / "out (2).zip");
    r = create({dir / "in.txt"}, dir / "out.zip");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, dir / "out (3).zip");
    EXPECT_EQ(read_file(dir / "out.zip"), "old");

    // With split output an existing first volume makes the name taken.
    write_file(dir / "s.zip.001", "old volume");
    CreateOptions split;
    split.split = 1 << 20;
    r = create({dir / "in.txt"}, dir / "s.zip", split);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, dir / "s (2).zip.001");

    write_file(dir / "arc.tar.gz", "old");
    CreateOptions tgz;
    tgz.format = ArchiveFormat::TarGz;
    r = create({dir / "in.txt"}, dir / "arc.tar.gz", tgz);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, dir / "arc (2).tar.gz");

    CreateOptions overwrite;
    overwrite.overwrite = true;
    r = create({dir / "in.txt"}, dir / "out.zip", overwrite);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, dir / "out.zip");
    EXPECT_EQ(read_file(dir / "out.zip"), "in.txt\nnew\n");
    for (const auto& name : files_in(dir.path())) EXPECT_EQ(name.find(".varmo-tmp"), std::string::npos) << name;
}

TEST(CreatePipeline, TheOutputAndItsFilesAreNeverItsOwnInputs) {
    TempDir dir;
    write_file(dir / "src" / "keep.txt", "k");
    write_file(dir / "src" / "out.zip", "old archive");
    // Another run's part file, with its proof; and a user's file that only
    // has such a name.
    platform::File part;
    auto temporary = platform::OwnedTemp::create_file(dir / "src" / "out.zip.77-3.varmo-tmp", part);
    ASSERT_TRUE(temporary);
    const std::string text = "a temporary file";
    ASSERT_TRUE(part.write_all_at(0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    write_file(dir / "src" / "out.zip.78-1.varmo-tmp", "a user's file");
    write_file(dir / "src" / "out.zip.001", "an old volume");
    write_file(dir / "src" / "out.zip.notes", "not a volume");
    fs::create_symlink(dir / "src", dir / "src-link");

    CreateOptions options;
    options.overwrite = true;
    options.split = 1 << 20;
    // Through the link the output has other names: its identity still counts.
    auto r = create({dir / "src", dir / "src-link"}, dir / "src" / "out.zip", options);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->skipped.empty());
    const std::string archive = read_file(dir / "src" / "out.zip.001");
    EXPECT_NE(archive.find("src/keep.txt\n"), std::string::npos);
    EXPECT_NE(archive.find("src/out.zip.notes\n"), std::string::npos);
    EXPECT_EQ(archive.find("old archive"), std::string::npos);
    EXPECT_EQ(archive.find("a temporary file"), std::string::npos);
    EXPECT_EQ(archive.find(".varmo-own"), std::string::npos);
    EXPECT_NE(archive.find("src/out.zip.78-1.varmo-tmp\n"), std::string::npos);
    EXPECT_EQ(archive.find("an old volume"), std::string::npos);
    EXPECT_EQ(archive.find("src-link/out.zip\n"), std::string::npos);
    EXPECT_EQ(archive.find("src-link/out.zip.001\n"), std::string::npos);
    // keep.txt, out.zip.notes and the user's file, twice.
    EXPECT_EQ(r->files, 6u);

    // leave_out paths and everything below them.
    r = create({dir / "src"}, dir / "other.zip", {}, nullptr, {dir / "src" / "out.zip.notes", dir / "src"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->files, 0u);
    EXPECT_EQ(r->dirs, 0u);
}

TEST(CreatePipeline, AFailedOrCancelledWriterLeavesNothingBehind) {
    TempDir dir;
    std::string big(100000, 'x');
    write_file(dir / "in" / "a.bin", big);
    write_file(dir / "in" / "b.bin", big);
    write_file(dir / "in" / "c.bin", big);

    for (const bool split : {false, true}) {
        CreateOptions options;
        if (split) options.split = 65536;
        g_fail_after = 3;
        auto r = create({dir / "in"}, dir / "out" / "x.zip", options);
        g_fail_after = SIZE_MAX;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "disk-full");
        EXPECT_TRUE(files_in(dir / "out").empty()) << split;

        ProgressContext progress;
        progress.cancel();
        r = create({dir / "in"}, dir / "out" / "x.zip", options, &progress);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ArchiveError::Kind::Cancelled));
        EXPECT_TRUE(files_in(dir / "out").empty()) << split;

        // An exception out of the writer is an error like any other, and
        // the files the output made are gone all the same.
        g_throw_after = 2;
        r = create({dir / "in"}, dir / "out" / "x.zip", options);
        g_throw_after = SIZE_MAX;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "I/O error: out of memory");
        EXPECT_TRUE(files_in(dir / "out").empty()) << split;
    }
}

// A Ctrl-C that comes once the writer is done but before the commit still
// cancels: the archive the commit would replace stays as it was, and the
// new output is gone.
TEST(CreatePipeline, ACancellationAfterTheLastWriteLeavesTheArchiveItWouldReplace) {
    TempDir dir;
    write_file(dir / "in" / "a.txt", "new content");
    write_file(dir / "out" / "x.zip", "the old archive");
    CreateOptions options;
    options.overwrite = true;
    g_after_writing = [](ProgressContext& progress) { progress.cancel(); };
    auto r = create({dir / "in"}, dir / "out" / "x.zip", options);
    g_after_writing = nullptr;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ArchiveError::Kind::Cancelled)) << r.error().message();
    EXPECT_EQ(read_file(dir / "out" / "x.zip"), "the old archive");
    EXPECT_EQ(files_in(dir / "out"), std::vector<std::string>{"x.zip"});
}

TEST(CreatePipeline, SplitVolumesNeverTouchFilesTheyDidNotCreateUnlessOverwriting) {
    TempDir dir;
    write_file(dir / "in.bin", std::string(200000, 'v'));
    // Someone's file under the name of a later volume, with no first volume:
    // the name is taken all the same, and the file is left alone.
    write_file(dir / "out.zip.002", "user data");
    CreateOptions options;
    options.split = 65536;
    auto r = create({dir / "in.bin"}, dir / "out.zip", options);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->path, dir / "out (2).zip.001");
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"in.bin", "out (2).zip.001", "out (2).zip.002",
                                                              "out (2).zip.003", "out (2).zip.004", "out.zip.002"}));
    EXPECT_EQ(read_file(dir / "out.zip.002"), "user data");
    for (const auto& name : files_in(dir.path()))
        if (name.starts_with("out (2)")) fs::remove(dir / name);

    // One that appears while the set is written stops the creation, which
    // names it, and is left alone too.
    g_before_writing = [&] { write_file(dir / "late.zip.003", "user data"); };
    r = create({dir / "in.bin"}, dir / "late.zip", options);
    g_before_writing = nullptr;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().io_error().kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(r.error().message(), "I/O error: " + (dir / "late.zip.003").string() + " already exists");
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"in.bin", "late.zip.003", "out.zip.002"}));
    EXPECT_EQ(read_file(dir / "late.zip.003"), "user data");

    // Overwriting replaces an older, longer set: no stale volume remains.
    for (int k = 1; k <= 6; ++k) write_file(dir / ("old.zip.00" + std::to_string(k)), "old");
    options.overwrite = true;
    r = create({dir / "in.bin"}, dir / "old.zip", options);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->volumes.size(), 4u);
    EXPECT_EQ(r->path, dir / "old.zip.001");
    EXPECT_FALSE(fs::exists(dir / "old.zip.005"));
    EXPECT_FALSE(fs::exists(dir / "old.zip.006"));
    EXPECT_EQ(fs::file_size(dir / "old.zip.004"), r->bytes_out - 3 * 65536);
}

TEST(CreatePipeline, TheReportCountsWhatWasArchived) {
    TempDir dir;
    write_file(dir / "in" / "good.txt", "12345");
    write_file(dir / "in" / "bad.txt", "123");
    write_file(dir / "in" / "changed.txt", "12");
    fs::create_directories(dir / "in" / "sub");
    ProgressContext progress;
    auto r = create({dir / "in"}, dir / "r.zip", {}, &progress);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->files, 2u);  // the "changed" file is archived, the bad one is not
    EXPECT_EQ(r->dirs, 2u);
    EXPECT_EQ(r->bytes_in, 10u);
    EXPECT_EQ(r->skipped.size(), 2u);
    EXPECT_EQ(r->bytes_out, fs::file_size(dir / "r.zip"));
    EXPECT_EQ(r->volumes, (std::vector<fs::path>{dir / "r.zip"}));
    EXPECT_EQ(progress.total_bytes.load(), 10u);
    EXPECT_EQ(progress.total_entries.load(), 3u);

    auto none = create({}, dir / "n.zip");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "nothing to compress");
    // Everything excluded still makes an (empty) archive.
    CreateOptions exclude_all;
    exclude_all.exclude = {"*"};
    r = create({dir / "in"}, dir / "e.zip", exclude_all);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->files, 0u);
    EXPECT_TRUE(fs::exists(dir / "e.zip"));
}

TEST(CreateArchive, FormatsWithoutAWriterAreRefusedBeforeAnyOutput) {
    TempDir dir;
    write_file(dir / "in.txt", "x");
    for (int f = 0; f < kArchiveFormatCount; ++f) {
        CreateOptions options;
        options.format = static_cast<ArchiveFormat>(f);
        if (can_create_format(options.format)) continue;
        ProgressContext progress;
        auto r = create_archive(std::vector<fs::path>{dir / "in.txt"}, dir / "out", options, progress);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ArchiveError::Kind::ReadOnlyFormat)) << f;
    }
    // Formats that can never be written.
    EXPECT_FALSE(can_create_format(ArchiveFormat::Rar));
    EXPECT_FALSE(can_create_format(ArchiveFormat::Gz));
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"in.txt"}));
}

TEST(CommitOutput, ANameThatAppearedMeanwhileIsNeverReplaced) {
    TempDir dir;
    auto out = OutputVolumeSet::create(dir / "c.zip", false, 0);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->write_all({reinterpret_cast<const std::uint8_t*>("new"), 3}));
    write_file(dir / "c.zip", "someone else's");
    auto committed = commit_output(std::move(out->volume_set()), false);
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->path, dir / "c (2).zip");
    EXPECT_EQ(read_file(dir / "c.zip"), "someone else's");
    EXPECT_EQ(read_file(dir / "c (2).zip"), "new");

    // Overwriting: one rename; a destination that cannot be replaced (a
    // folder) fails and stays as it was.
    fs::create_directories(dir / "d.zip" / "inside");
    out = OutputVolumeSet::create(dir / "d.zip", false, 0);
    ASSERT_TRUE(out);
    const fs::path temp = out->volume_set().temp_path;
    committed = commit_output(std::move(out->volume_set()), true);
    ASSERT_FALSE(committed);
    EXPECT_TRUE(fs::is_directory(dir / "d.zip" / "inside"));
    remove_output_file(temp);
    EXPECT_FALSE(fs::exists(temp));
}

TEST(ProgressReader, DeliversTheFileAndCountsItAndStopsWhenCancelled) {
    TempDir dir;
    const auto bytes = testing::pseudo_random_bytes(300001, 7);
    write_file(dir / "f", bytes);
    for (const std::size_t request : {std::size_t{1000}, std::size_t{4096}, std::size_t{70000}}) {
        ProgressContext progress;
        auto file = platform::File::open_read(dir / "f");
        ASSERT_TRUE(file);
        ProgressReader reader(std::move(*file), progress, 4096);
        std::vector<std::uint8_t> got;
        std::vector<std::uint8_t> buf(request);
        while (true) {
            auto n = reader.read(buf);
            ASSERT_TRUE(n);
            if (*n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        EXPECT_EQ(got, bytes) << request;
        EXPECT_EQ(progress.done_bytes.load(), bytes.size());

        progress.cancel();
        auto n = reader.read(buf);
        ASSERT_FALSE(n);
        EXPECT_TRUE(is_cancelled_error(n.error()));
    }
}

}  // namespace
}  // namespace varmo
