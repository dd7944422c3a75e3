// Tests of the output files of an extraction: direct and part-file writes,
// what a failed entry leaves behind, fatal errors, the copy loop, times and
// folder times.
#include "extract/output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <thread>

#include "extract/destination.h"
#include "extract/jobs.h"
#include "varmo/platform/fs.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Copies each character of s as one byte, so the byte counts checked below equal the string
// lengths; "world!" gives 6.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Returns the modification time in whole seconds as stat reports it. A failed stat is recorded as
// a test failure that names the path.
std::int64_t mtime_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtime;
}

// A destination prepared for an extraction; `prefill` puts a file in it first
// so that the extraction does not write directly.
struct Extraction {
    TempDir dir;
    ExtractOptions options;
    // The same progress object is handed to prepare_destination, so the counters checked on
    // x.progress are the ones the output code updates.
    std::shared_ptr<ProgressContext> progress = ProgressContext::create();
    std::unique_ptr<ExtractContext> ctx;
    // Declared after dir and so built after it; members are initialised in declaration order, and
    // out is derived from dir.
    fs::path out = dir / "out";

    // With prefill, the empty ".keep" file makes the destination non-empty before it is prepared,
    // and the tests pair that with direct_write being false. Without prefill the destination
    // starts empty and direct_write is true. The extra files are written afterwards, so one of
    // them can be the target that an entry replaces.
    explicit Extraction(bool prefill, std::vector<std::pair<std::string, std::string>> files = {}) {
        if (prefill) write_file(out / ".keep", "");
        for (const auto& [name, content] : files) write_file(out / name, content);
        options.destination = out;
        options.copy_zone_identifier = false;
        auto made = prepare_destination(options, progress, dir / "a.zip");
        EXPECT_TRUE(made);
        // Later tests set fields of x.options after this point, such as keep_times and on_stopped,
        // and expect those changes to take effect in the context made here.
        ctx = std::move(made).value();
    }

    // Copies the issue list out inside report.with, so the caller gets a snapshot and holds no
    // lock.
    std::vector<Issue> issues() { return ctx->report.with([](auto& r) { return r.issues; }); }
    // Walks the whole destination, subfolders included, and answers whether any name still ends in
    // kPartFileSuffix, that is, whether an entry left its temporary file behind.
    bool part_files_left() {
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (e.path().native().ends_with(kPartFileSuffix)) return true;
        return false;
    }
};

// Writes an entry through open_output and finish_entry the way the entry
// jobs do, failing with `error` after the first bytes when one is given.
Result<void> write_entry(Extraction& x, const std::string& name, std::string_view content,
                         std::optional<ArchiveError> error = std::nullopt) {
    const fs::path target = x.out / name;
    // The content length goes along as the size hint, and no time is given.
    auto opened = x.ctx->open_output(target, content.size(), std::nullopt);
    // An open failure is not returned as is. As the entry jobs do, it goes to finish_entry as an
    // open_failure, which ends and reports the entry. PartFileThatCannotBeCreatedFailsTheEntryOnly
    // therefore sees these calls succeed while two issues are recorded.
    if (!opened) return x.ctx->finish_entry(name, target, EntryResult::open_failure(ArchiveError::io(opened.error())));
    const auto bytes = bytes_of(content);
    if (error) {
        // Only the first half is written before the failure, for example 5 of the 11 bytes of
        // "replacement", so the output holds partial data that finish_entry must deal with.
        EXPECT_TRUE(write_all_handle(*opened, std::span(bytes).first(bytes.size() / 2)));
        // On every path the handle is closed before finish_entry, the same order the tests below
        // use.
        opened->close();
        return x.ctx->finish_entry(name, target, EntryResult::failed(*error));
    }
    EXPECT_TRUE(write_all_handle(*opened, bytes));
    opened->close();
    // The count passed to written() is what the report adds to its byte total. For a presized
    // output it is also the size the file is cut to.
    return x.ctx->finish_entry(name, target, EntryResult::written(bytes.size()));
}

TEST(OutputFiles, DirectWriteUsesFinalNamesAndCounts) {
    Extraction x(false);
    // An empty destination lets the context write entries straight under their final names.
    ASSERT_TRUE(x.ctx->direct_write);
    // write_entry_file opens, writes, times and finishes the entry in one call. The time
    // 1000000000 is checked on the file below.
    ASSERT_TRUE(write_entry_file(*x.ctx, "a/b/c.txt", x.out / "a" / "b" / "c.txt", 1000000000, bytes_of("hello")));
    ASSERT_TRUE(write_entry(x, "d.txt", "world!"));
    EXPECT_EQ(read_file(x.out / "a" / "b" / "c.txt"), "hello");
    EXPECT_EQ(read_file(x.out / "d.txt"), "world!");
    EXPECT_EQ(mtime_of(x.out / "a" / "b" / "c.txt"), 1000000000);
    EXPECT_FALSE(x.part_files_left());
    // Both ways of writing count in the report: two files and 5 + 6 = 11 bytes.
    auto [files, bytes] = x.ctx->report.with([](auto& r) { return std::pair(r.files, r.bytes); });
    EXPECT_EQ(files, 2u);
    EXPECT_EQ(bytes, 11u);
    // Both entries count as done. Only write_entry_file adds to done_bytes, though; the bytes
    // written by write_entry go through write_all_handle and are not counted.
    EXPECT_EQ(x.progress->done_entries.load(), 2u);
    EXPECT_EQ(x.progress->done_bytes.load(), 5u);  // write_entry_file counts its bytes
}

TEST(OutputFiles, FailedEntryLeavesTheUsersFileAndNoPartFile) {
    // The prefill and the existing "a.txt" turn direct writing off, so the entry is written to a
    // part file beside the target.
    Extraction x(true, {{"a.txt", "original"}});
    ASSERT_FALSE(x.ctx->direct_write);
    // A checksum failure is not fatal. finish_entry returns success and records an issue, the
    // user's file is left as it was, and the part file is removed.
    ASSERT_TRUE(write_entry(x, "a.txt", "replacement", ArchiveError::checksum("a.txt")));
    EXPECT_EQ(read_file(x.out / "a.txt"), "original");
    EXPECT_FALSE(x.part_files_left());
    EXPECT_EQ(x.issues(), (std::vector<Issue>{{"a.txt", "checksum", "checksum mismatch in the data"}}));
    // A failed entry adds nothing to the file count.
    EXPECT_EQ(x.ctx->report.with([](auto& r) { return r.files; }), 0u);
}

TEST(OutputFiles, SuccessfulEntryReplacesTheTargetThroughAPartFile) {
    Extraction x(true, {{"a.txt", "original"}, {"ro.txt", "locked"}});
    // The read-only file is replaced further down, so replacing a target does not depend on the
    // target being writable.
    ASSERT_TRUE(platform::set_read_only(x.out / "ro.txt", true));
    const fs::path target = x.out / "a.txt";
    // Opening alone already creates the part file, while the target keeps its old content until
    // finish_entry.
    auto opened = x.ctx->open_output(target, 0, std::nullopt);
    ASSERT_TRUE(opened);
    // While the entry is written the old file is untouched.
    EXPECT_TRUE(fs::exists(part_file_path(target)));
    EXPECT_EQ(read_file(target), "original");
    ASSERT_TRUE(write_all_handle(*opened, bytes_of("new")));
    opened->close();
    // A written result makes finish_entry put the part file in the target's place.
    ASSERT_TRUE(x.ctx->finish_entry("a.txt", target, EntryResult::written(3)));
    EXPECT_EQ(read_file(target), "new");

    ASSERT_TRUE(write_entry(x, "ro.txt", "unlocked"));
    EXPECT_EQ(read_file(x.out / "ro.txt"), "unlocked");
    EXPECT_FALSE(x.part_files_left());
    EXPECT_TRUE(x.issues().empty());
}

TEST(OutputFiles, DirectWriteFailureRemovesThePartialFile) {
    Extraction x(false);
    // Without part files the failed entry was written under its final name, so finish_entry
    // deletes that file and lists a "corrupt" issue.
    ASSERT_TRUE(write_entry(x, "bad.bin", "0123456789", ArchiveError::corrupt("bad.bin: data is cut off")));
    EXPECT_FALSE(fs::exists(x.out / "bad.bin"));
    ASSERT_EQ(x.issues().size(), 1u);
    EXPECT_EQ(x.issues()[0].code, "corrupt");
}

TEST(OutputFiles, AFileThatAppearsInADirectWriteDestinationIsNeverTruncated) {
    Extraction x(false);
    // direct_write is settled when the destination is prepared, and the file written next appears
    // only after that.
    ASSERT_TRUE(x.ctx->direct_write);
    // Another program creates the file after the destination was found empty.
    write_file(x.out / "late.txt", "theirs");
    // Although the context writes directly, the file that appeared is not written into: the failed
    // entry leaves "theirs" in place and no part file behind.
    ASSERT_TRUE(write_entry(x, "late.txt", "ours but broken", ArchiveError::checksum("late.txt")));
    EXPECT_EQ(read_file(x.out / "late.txt"), "theirs");
    EXPECT_FALSE(x.part_files_left());
    // A successful entry replaces it as a whole, through a part file.
    ASSERT_TRUE(write_entry(x, "late.txt", "ours"));
    EXPECT_EQ(read_file(x.out / "late.txt"), "ours");
    EXPECT_FALSE(x.part_files_left());
}

TEST(OutputFiles, PartFileThatCannotBeCreatedFailsTheEntryOnly) {
    // The destination is prefilled, so every target here goes through a part file named with
    // ".varmo-part" appended.
    Extraction x(true, {{"a.txt", "original"}, {"b.txt", "kept"}, {"elsewhere", "outside"}});
    // A folder in the way of the part file.
    fs::create_directory(x.out / "a.txt.varmo-part");
    // A part file cannot be opened over a folder. The entry fails with an issue while the call
    // itself succeeds, and both the target and the folder stay.
    ASSERT_TRUE(write_entry(x, "a.txt", "new"));
    EXPECT_EQ(read_file(x.out / "a.txt"), "original");
    EXPECT_TRUE(fs::is_directory(x.out / "a.txt.varmo-part"));
    // A link in the way is not followed: the file it points to stays intact.
    fs::create_symlink(x.out / "elsewhere", x.out / "b.txt.varmo-part");
    // A link to "elsewhere" now sits where the part file would go.
    ASSERT_TRUE(write_entry(x, "b.txt", "new"));
    EXPECT_EQ(read_file(x.out / "b.txt"), "kept");
    EXPECT_EQ(read_file(x.out / "elsewhere"), "outside");
    // One issue for each of the two blocked entries.
    EXPECT_EQ(x.issues().size(), 2u);
}

// A writer that reports a full disk once `room` bytes are used up.
class FullDiskWriter final : public Writer {
public:
    // Passes writes on to inner until room bytes have been accepted.
    FullDiskWriter(Writer& inner, std::size_t room) : inner_(inner), room_(room) {}
    // Once room reaches 0, every write fails with ENOSPC. Before that, a write longer than the
    // room left is cut to fit, so the caller sees one short write and then the error. With room
    // kCopyBufferSize + 100 and writes of kCopyBufferSize bytes, the first passes whole, the
    // second passes 100 bytes and the third fails.
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override {
        if (room_ == 0) return IoError::from_errno(ENOSPC);
        auto n = inner_.write(buf.first(std::min(buf.size(), room_)));
        // Room shrinks only by what inner accepted; a failed inner write leaves it unchanged.
        if (n) room_ -= *n;
        return n;
    }

private:
    Writer& inner_;
    std::size_t room_;
};

TEST(OutputFiles, FullDiskIsFatalAndRemovesThePartialFile) {
    Extraction x(false);
    // Three copy buffers of data, more than the room allowed below, so the copy must run into the
    // full disk.
    const auto data = testing::pseudo_random_bytes(3 * kCopyBufferSize, 5);
    const fs::path target = x.out / "big.bin";
    auto opened = x.ctx->open_output(target, data.size(), std::nullopt);
    ASSERT_TRUE(opened);
    FullDiskWriter full(*opened, kCopyBufferSize + 100);
    SpanReader reader(data);
    // The copy goes through the full-disk writer, and its failure comes back as the copy's error.
    auto copied = copy_with_progress(reader, full, *x.progress);
    ASSERT_FALSE(copied);
    opened->close();
    // finish_entry turns the disk-full failure into a fatal error returned to the caller instead
    // of an issue, and removes the partial file.
    auto r = x.ctx->finish_entry("big.bin", target, EntryResult::failed(copied.error()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "disk-full");
    EXPECT_TRUE(r.error().is_fatal());
    EXPECT_FALSE(fs::exists(target));
    // Fatal errors are returned, not listed as issues.
    EXPECT_TRUE(x.issues().empty());
}

TEST(OutputFiles, CancellationEndsTheEntryWithoutAnIssue) {
    Extraction x(false);
    const auto data = testing::pseudo_random_bytes(1000, 6);
    const fs::path target = x.out / "c.bin";
    auto opened = x.ctx->open_output(target, data.size(), std::nullopt);
    ASSERT_TRUE(opened);
    // Cancelled before the copy starts, so the copy fails with Cancelled.
    x.progress->cancel();
    SpanReader reader(data);
    auto copied = copy_with_progress(reader, *opened, *x.progress);
    ASSERT_FALSE(copied);
    EXPECT_TRUE(copied.error().is(ArchiveError::Kind::Cancelled));
    opened->close();
    // A cancelled entry ends with a "cancelled" error, and its file is removed.
    auto r = x.ctx->finish_entry("c.bin", target, EntryResult::failed(copied.error()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "cancelled");
    EXPECT_FALSE(fs::exists(target));

    // The marker wrapped as a plain I/O error by a write path is a cancel too.
    auto again = x.ctx->open_output(target, 0, std::nullopt);
    ASSERT_TRUE(again);
    again->close();
    // A cancel marker wrapped by ArchiveError::io is still reported by finish_entry as Cancelled,
    // again without an issue.
    r = x.ctx->finish_entry("c.bin", target, EntryResult::failed(ArchiveError::io(cancelled_io_error())));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ArchiveError::Kind::Cancelled));
    EXPECT_TRUE(x.issues().empty());
}

TEST(OutputFiles, PresizedOutputIsCutToWhatWasWritten) {
    Extraction x(false);
    const fs::path target = x.out / "short.bin";
    // A hint of kMinPresize makes open_output give the file that size at once, as the next line
    // checks.
    auto opened = x.ctx->open_output(target, kMinPresize, std::nullopt);
    ASSERT_TRUE(opened);
    EXPECT_EQ(fs::file_size(target), kMinPresize);
    ASSERT_TRUE(write_all_handle(*opened, bytes_of("0123456789")));
    opened->close();
    // The written count of 10 decides the final size, so the presized tail is cut off.
    ASSERT_TRUE(x.ctx->finish_entry("short.bin", target, EntryResult::written(10)));
    EXPECT_EQ(fs::file_size(target), 10u);
}

TEST(OutputFiles, OnlyValidFileTimesAreApplied) {
    Extraction x(false);
    // Set after the context was made; the expectations below show that the change is seen.
    x.options.keep_times = true;
    // A time inside the valid range is applied exactly.
    ASSERT_TRUE(write_entry_file(*x.ctx, "t1", x.out / "t1", 4102444800, bytes_of("a")));  // 2100-01-01
    EXPECT_EQ(mtime_of(x.out / "t1"), 4102444800);
    // The temporary folder's time serves as a lower bound for any time the system gives a file
    // created inside it later.
    const auto before = mtime_of(x.dir.path());
    // 253402300800 is one past 253402300799, the largest time is_valid_file_time is shown to
    // accept below, so it is not applied and the file keeps its creation time.
    ASSERT_TRUE(write_entry_file(*x.ctx, "t2", x.out / "t2", 253402300800, bytes_of("a")));
    EXPECT_GE(mtime_of(x.out / "t2"), before);  // left as the system set it
    EXPECT_LT(mtime_of(x.out / "t2"), 253402300800);

    // With keep_times off, even a valid time is left unapplied.
    x.options.keep_times = false;
    ASSERT_TRUE(write_entry_file(*x.ctx, "t3", x.out / "t3", 1000000000, bytes_of("a")));
    EXPECT_NE(mtime_of(x.out / "t3"), 1000000000);
    // The lowest accepted time is -11644473600; one second less is refused.
    EXPECT_TRUE(is_valid_file_time(-11644473600));
    EXPECT_FALSE(is_valid_file_time(-11644473601));
    EXPECT_TRUE(is_valid_file_time(253402300799));
}

TEST(OutputFiles, FolderTimesSurviveTheFilesWrittenInside) {
    Extraction x(false);
    // Three nested folders, each with its own time, recorded outermost first.
    const std::pair<const char*, std::int64_t> folders[] = {{"a", 1000000000}, {"a/b", 1100000000}, {"a/b/c", 1200000000}};
    for (const auto& folder : folders) {
        const fs::path dir = x.out / folder.first;
        // ensure_dir creates the folder along with any missing parents.
        ASSERT_TRUE(x.ctx->ensure_dir(dir));
        // The time is recorded into dir_times under its lock, as planning does for folder entries.
        x.ctx->dir_times.with([&](auto& v) { v.emplace_back(dir, folder.second); });
    }
    // Files created inside every folder after its time was recorded.
    for (const auto& folder : folders)
        ASSERT_TRUE(write_entry_file(*x.ctx, std::string(folder.first) + "/f", x.out / folder.first / "f", std::nullopt,
                                     bytes_of("x")));
    // Writing the files inside the folders above changed each folder's modification time.
    // apply_directory_times takes over the context and only now sets the recorded times, after
    // every file is written, and it returns the final report.
    auto report = apply_directory_times(std::move(x.ctx));
    for (const auto& [name, time] : folders) EXPECT_EQ(mtime_of(x.out / name), time) << name;
    EXPECT_EQ(report.files, 3u);
    // The report also carries the destination path.
    EXPECT_EQ(report.dest, x.out);
}

TEST(OutputFiles, EnsureDirFailureIsAnError) {
    Extraction x(false);
    // A plain file sits where a folder is needed.
    write_file(x.out / "blocker", "");
    // Creating a folder below a file fails with NotADirectory, and the error is returned to the
    // caller.
    auto r = x.ctx->ensure_dir(x.out / "blocker" / "sub");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::NotADirectory);
    // Both missing levels are created and remembered in created_dirs. out existed already, so it
    // is not added.
    ASSERT_TRUE(x.ctx->ensure_dir(x.out / "p" / "q"));
    EXPECT_TRUE(x.ctx->created_dirs.with([&](auto& s) { return s.contains(x.out / "p") && s.contains(x.out / "p" / "q"); }));
    EXPECT_FALSE(x.ctx->created_dirs.with([&](auto& s) { return s.contains(x.out); }));
}

TEST(OutputFiles, AddTotalsAndAttributesWithoutKnownBits) {
    Extraction x(false);
    // The totals are added to the report. With the one file written below, the results are 2 + 1
    // files, 3 folders and 400 + 3 bytes.
    x.ctx->add_totals(2, 3, 400);
    x.ctx->remember_attributes(x.out / "n.txt", 0x20);  // archive bit only: ignored
    ASSERT_TRUE(write_entry_file(*x.ctx, "n.txt", x.out / "n.txt", std::nullopt, bytes_of("abc")));
    auto report = apply_directory_times(std::move(x.ctx));
    EXPECT_EQ(report.files, 3u);
    EXPECT_EQ(report.dirs, 3u);
    EXPECT_EQ(report.bytes, 403u);
    // The ignored attribute left the file writable.
    auto ro = platform::is_read_only(x.out / "n.txt");
    ASSERT_TRUE(ro);
    EXPECT_FALSE(*ro);
}

// A reader that is interrupted before every real read.
class InterruptingReader final : public Reader {
public:
    // Serves data through an inner SpanReader.
    explicit InterruptingReader(std::span<const std::uint8_t> data) : inner_(data) {}
    // Flips interrupt_ on each call, so calls alternate: the first returns Interrupted, the second
    // does a real read, and so on. Every real read is preceded by one Interrupted error that the
    // copy has to retry.
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        interrupt_ = !interrupt_;
        if (interrupt_) return IoError::make(IoErrorKind::Interrupted, "interrupted");
        return inner_.read(buf);
    }

private:
    SpanReader inner_;
    bool interrupt_ = false;
};

TEST(CopyWithProgress, ReadsWritesAndErrors) {
    ProgressContext progress;
    // Two full buffers plus 7 bytes, so the last read is short.
    const auto data = testing::pseudo_random_bytes(kCopyBufferSize * 2 + 7, 7);
    std::vector<std::uint8_t> out;
    VectorWriter sink(out);
    InterruptingReader reader(data);
    // Despite the interruptions, the copy returns every byte in order and adds the count to
    // done_bytes.
    auto n = copy_with_progress(reader, sink, progress);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, data.size());
    EXPECT_EQ(out, data);
    EXPECT_EQ(progress.done_bytes.load(), data.size());

    SpanReader empty({});
    // An empty reader ends the copy at once with 0 bytes and no error.
    n = copy_with_progress(empty, sink, progress);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);

    class FailingReader final : public Reader {
    public:
        // Every read fails as an unexpected end of data.
        IoResult<std::size_t> read(std::span<std::uint8_t>) override {
            return IoError::make(IoErrorKind::UnexpectedEof, "cut");
        }
    } failing;
    n = copy_with_progress(failing, sink, progress);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().code(), "corrupt");  // read errors are converted

    SpanReader some(data);
    // With room 0, the very first write fails with ENOSPC.
    FullDiskWriter full(sink, 0);
    n = copy_with_progress(some, full, progress);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().is(ArchiveError::Kind::Io));  // write errors are not
    // The OS code of the write error is kept inside the Io error.
    EXPECT_EQ(n.error().io_error().os_code, ENOSPC);
}

TEST(CopyWithProgress, WaitsWhilePaused) {
    ProgressContext progress;
    // Set before the copy starts, so the copy waits before moving any bytes.
    progress.paused = true;
    const auto data = testing::pseudo_random_bytes(100, 8);
    std::vector<std::uint8_t> out;
    VectorWriter sink(out);
    SpanReader reader(data);
    std::thread resume([&] {
        // Nothing is copied while paused.
        EXPECT_EQ(progress.done_bytes.load(), 0u);
        // Clearing paused lets the waiting copy go on; until then nothing has been counted.
        progress.paused = false;
    });
    auto n = copy_with_progress(reader, sink, progress);
    // Joined after the copy returns, so the thread's references to progress stay valid throughout.
    resume.join();
    ASSERT_TRUE(n);
    EXPECT_EQ(out, data);
}

TEST(PartFileTest, CommitAndDiscard) {
    TempDir dir;
    write_file(dir / "old.txt", "old");
    write_file(dir / "other.txt", "other");

    // "new.txt" does not exist, so no temporary name is used and open writes the target itself.
    auto fresh = PartFile::create(dir / "new.txt");
    EXPECT_FALSE(fresh.temp().has_value());
    auto f = fresh.open();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(bytes_of("n")));
    f->close();
    // After commit the data stands under the target name.
    ASSERT_TRUE(fresh.commit());
    EXPECT_EQ(read_file(dir / "new.txt"), "n");

    auto existing = PartFile::create(dir / "old.txt");
    ASSERT_TRUE(existing.temp().has_value());
    // For an existing target, the temporary name is the target name with ".varmo-part" appended.
    EXPECT_EQ(*existing.temp(), dir / "old.txt.varmo-part");
    f = existing.open();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(bytes_of("replaced")));
    f->close();
    // Until commit, the old content stays in place.
    EXPECT_EQ(read_file(dir / "old.txt"), "old");
    ASSERT_TRUE(existing.commit());
    EXPECT_EQ(read_file(dir / "old.txt"), "replaced");
    // commit puts the part file in the target's place, so the part name is gone.
    EXPECT_FALSE(fs::exists(dir / "old.txt.varmo-part"));

    auto dropped = PartFile::create(dir / "other.txt");
    ASSERT_TRUE(dropped.open());
    // discard removes the part file and leaves the target as it was.
    dropped.discard();
    EXPECT_EQ(read_file(dir / "other.txt"), "other");
    EXPECT_FALSE(fs::exists(dir / "other.txt.varmo-part"));

    // Found absent, then created by someone else before the open.
    auto raced = PartFile::create(dir / "raced.txt");
    // At create no file existed, so a direct write was planned; this file appears before open.
    write_file(dir / "raced.txt", "theirs");
    // The file that appeared is not written into. open still writes to the part name, as
    // write_path shows, so discard leaves "theirs" in place.
    ASSERT_TRUE(raced.open());
    EXPECT_EQ(raced.write_path(), dir / "raced.txt.varmo-part");
    raced.discard();
    EXPECT_EQ(read_file(dir / "raced.txt"), "theirs");

    // A part file that cannot replace its target is removed.
    fs::create_directory(dir / "folder");
    // The target is a folder with a file inside it.
    write_file(dir / "folder" / "inside", "x");
    auto blocked = PartFile::create(dir / "folder");
    ASSERT_TRUE(blocked.open());
    // The part file cannot replace a folder. commit fails, removes the part file, and leaves the
    // folder and its content.
    EXPECT_FALSE(blocked.commit());
    EXPECT_FALSE(fs::exists(dir / "folder.varmo-part"));
    EXPECT_TRUE(fs::exists(dir / "folder" / "inside"));
}

// An extraction that stops with an error still tells what it did: the
// context released unfinished hands its report to on_stopped; a finished
// one does not.
TEST(OutputFiles, AContextReleasedUnfinishedReportsWhatItDid) {
    // Filled by the callback when a context is released unfinished.
    std::optional<ExtractReport> stopped;
    {
        Extraction x(false);
        // Set after the context was made; the expectations below show it is still called.
        x.options.on_stopped = [&](ExtractReport r) { stopped = std::move(r); };
        ASSERT_TRUE(write_entry(x, "a.txt", "abc"));
        // An issue recorded without any failed write, so the report holds one issue next to one
        // file.
        x.ctx->record_issue("b.txt", ArchiveError::corrupt("bad"));
        // Releasing the context without apply_directory_times hands its report to on_stopped.
        x.ctx.reset();
    }
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->files, 1u);
    EXPECT_EQ(stopped->bytes, 3u);
    EXPECT_EQ(stopped->issues.size(), 1u);

    stopped.reset();
    Extraction x(false);
    x.options.on_stopped = [&](ExtractReport r) { stopped = std::move(r); };
    ASSERT_TRUE(write_entry(x, "a.txt", "abc"));
    // apply_directory_times ends the context as finished, so on_stopped is not called and the
    // report comes back as the result.
    EXPECT_EQ(apply_directory_times(std::move(x.ctx)).files, 1u);
    EXPECT_FALSE(stopped);
}

TEST(ExtractJobs, DeclaredLengthsAndImpossibleSizes) {
    // check_copied_length(copied, declared) returns the count when the two agree. When fewer or
    // more bytes came, it returns a "damaged" error naming both numbers.
    EXPECT_EQ(check_copied_length(10, 10).value(), 10u);
    EXPECT_EQ(check_copied_length(2, 10).error().message(), "the archive is damaged: entry cut off: 2 of 10 bytes");
    EXPECT_EQ(check_copied_length(12, 10).error().message(),
              "the archive is damaged: entry runs past its declared size: 12 of 10 bytes");

    // size and packed are the two sizes passed to impossible_declared_size, stored is its third
    // argument, and impossible is the expected answer.
    struct Case {
        std::uint64_t size, packed;
        bool stored, impossible;
    };
    // A stored entry may not be larger than its packed size, so 101 of 100 is refused. Any other
    // entry may reach kMaxExpansionRatio times its packed size, and one byte more is refused. With
    // 0 packed bytes, any non-zero size is refused.
    const Case kCases[] = {
        {100, 100, true, false},
        {101, 100, true, true},
        {0, 0, true, false},
        {1, 0, false, true},
        {100 * kMaxExpansionRatio, 100, false, false},
        {100 * kMaxExpansionRatio + 1, 100, false, true},
        {std::uint64_t{1} << 62, 100, false, true},
        {UINT64_MAX, UINT64_MAX / 2, false, false},  // no overflow in the bound
    };
    for (const Case& c : kCases) {
        // Returns an error only for an impossible declared size, and each such error must be of
        // kind Corrupt.
        auto damage = impossible_declared_size(c.size, c.packed, c.stored);
        EXPECT_EQ(damage.has_value(), c.impossible) << c.size << " of " << c.packed << (c.stored ? " stored" : "");
        if (damage) {
            EXPECT_TRUE(damage->is(ArchiveError::Kind::Corrupt));
        }
    }
}

}  // namespace
}  // namespace varmo
