// Tests of sparse TAR files: holes are written as holes and tested without
// reading zeros, so a small archive declaring a huge file costs neither disk
// nor time. The archives are made by GNU tar from a real sparse file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "extract/extract_fixtures.h"
#include "varmo/catalog.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/test_archive.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::detected;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;

constexpr std::uint64_t kDeclaredSize = std::uint64_t{1} << 40;  // 1 TiB
constexpr std::uint64_t kBlock = 4096;
// Two data blocks far apart; the file ends in a hole.
constexpr std::uint64_t kFirstData = 1000 * kBlock;
// 200000000 blocks of 4096 bytes is 819,200,000,000 bytes, so the second block ends far below the
// 1,099,511,627,776-byte size and everything after it is hole.
constexpr std::uint64_t kSecondData = std::uint64_t{200000000} * kBlock;

// A 1 TiB file holding two 4 KiB blocks of data; false when the file system
// here cannot hold it.
bool make_sparse_file(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    // ftruncate sets the length without writing data; a file system whose largest file is under 1
    // TiB fails here, and the caller turns that into a skip.
    bool ok = ::ftruncate(fd, static_cast<off_t>(kDeclaredSize)) == 0;
    const std::string a(kBlock, 'A');
    const std::string b(kBlock, 'B');
    // A short pwrite counts as a failure, the same as an error return.
    ok = ok && ::pwrite(fd, a.data(), a.size(), static_cast<off_t>(kFirstData)) == static_cast<ssize_t>(a.size());
    ok = ok && ::pwrite(fd, b.data(), b.size(), static_cast<off_t>(kSecondData)) == static_cast<ssize_t>(b.size());
    ::close(fd);
    return ok;
}

// Returns at most n bytes from offset; pread stops at the end of the file, so a shorter result
// means the file ended inside the range.
std::string read_at(const fs::path& p, std::uint64_t offset, std::size_t n) {
    std::string out(n, '\0');
    const int fd = ::open(p.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    const ssize_t got = ::pread(fd, out.data(), n, static_cast<off_t>(offset));
    ::close(fd);
    // A failed pread yields an empty string rather than a negative resize.
    out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return out;
}

TEST(TarSparse, HugeSparseFilesExtractAsHolesAndTestWithoutReadingZeros) {
    VARMO_REQUIRE_TOOL("tar");
    struct Form {
        const char* name;
        const char* options;
    };
    // The three sparse encodings GNU tar writes: old GNU sparse headers, and PAX sparse maps of
    // versions 1.0 and 0.1.
    const Form forms[] = {
        {"gnu", "--format=gnu"},
        {"pax 1.0", "--format=posix --sparse-version=1.0"},
        {"pax 0.1", "--format=posix --sparse-version=0.1"},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        TempDir dir;
        const fs::path source = dir / "in" / "huge.bin";
        fs::create_directories(source.parent_path());
        // GTEST_SKIP ends the whole test, so the remaining forms are not tried either.
        if (!make_sparse_file(source)) GTEST_SKIP() << "no sparse files of 1 TiB here";
        const fs::path archive = dir / "a.tar";
        // tar runs inside the source folder so the member is named just huge.bin, which the
        // catalog check below expects.
        auto made = run_command("tar --sparse " + std::string(form.options) + " -cf " + shell_quote(archive.string()) +
                                    " huge.bin",
                                source.parent_path());
        ASSERT_EQ(made.exit_code, 0) << made.output;
        fs::remove(source);
        // Only the two 4 KiB blocks, the headers and the sparse map are stored; under 64 KiB shows
        // the holes were not written as zeros.
        ASSERT_LT(fs::file_size(archive), 64u * 1024);

        auto catalog = list_archive(archive, OpenOptions{});
        ASSERT_TRUE(catalog) << catalog.error().message();
        ASSERT_EQ(catalog->entries.size(), 1u);
        EXPECT_EQ(catalog->entries[0].path, "huge.bin");
        // The catalog reports the declared size of the expanded file, not the few KiB stored.
        EXPECT_EQ(catalog->entries[0].size, kDeclaredSize);

        ExtractOptions options;
        options.destination = dir / "out";
        options.copy_zone_identifier = false;
        auto report = extract_archive(archive, options, ProgressContext::create());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->issues.empty());
        EXPECT_EQ(report->bytes, kDeclaredSize);

        const fs::path out = dir / "out" / "huge.bin";
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kDeclaredSize);
        // st_blocks counts 512-byte units, so under 1 MiB allocated for a 1 TiB file means the
        // holes were left unallocated.
        EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{1} << 20);
        // Two zero bytes from the hole, then the first bytes of the 'A' block at offset 4,096,000.
        EXPECT_EQ(read_at(out, kFirstData - 2, 4), std::string("\0\0AA", 4));
        EXPECT_EQ(read_at(out, kSecondData + kBlock - 2, 4), std::string("BB\0\0", 4));
        // Asking for 8 bytes three before the end returns only three zeros: the size is exact and
        // the tail reads as zeros.
        EXPECT_EQ(read_at(out, kDeclaredSize - 3, 8), std::string(3, '\0'));

        // The same archive, opened as plain Tar, must also pass the integrity test with no issues.
        auto tested = test_archive(detected(archive, ArchiveFormat::Tar), OpenOptions{}, ProgressContext::create());
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_TRUE(tested->issues.empty());
    }
}

}  // namespace
}  // namespace varmo
