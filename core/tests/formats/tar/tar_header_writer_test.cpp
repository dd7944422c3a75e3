// Tests of our TAR header writer: the name rules (PAX path record, GNU long
// name, the name field cut at a whole character), the field encodings
// (octal, base-256 sizes from 8 GiB, owners left empty, the checksum), and
// the headers read back by our reader and by python's tarfile.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/tar/tar_header_writer.h"
#include "formats/tar/tar_reader.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

constexpr std::size_t kBlock = 512;

// Returns `len` bytes from offset `at` as a string, NULs included, so a fixed-width header field
// can be compared whole against an expected value.
std::string field(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t len) {
    return {reinterpret_cast<const char*>(bytes.data()) + at, len};
}

// An entry written the way the TAR writer does: PAX path, header, data, padding.
std::vector<std::uint8_t> entry_stream(const TarHeaderFields& fields, std::string_view data = {}) {
    // Builds the full byte sequence for one entry in the order the archive writer emits it: the
    // PAX path record, then the header, then the data and its padding, then the end blocks.
    std::vector<std::uint8_t> out;
    VectorWriter w(out);
    TarHeaderWriter tar(w);
    // Called for every name; the cases below expect no PAX header for a short ASCII name, so
    // `append_pax_path` decides for itself whether it writes anything.
    EXPECT_TRUE(tar.append_pax_path(fields.name));
    EXPECT_TRUE(tar.append_header(fields));
    EXPECT_TRUE(w.write_all({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}));
    // Pads the data out to the next 512-byte boundary, worked out from the data size alone.
    EXPECT_TRUE(tar.append_padding(data.size()));
    // Writes the end-of-archive blocks; the refused-name test shows these are two zero blocks.
    EXPECT_TRUE(tar.finish());
    return out;
}

// Reads the first entry back with our own reader; on failure it records the expectation and
// returns a default `TarEntry`, so the caller's comparisons still run.
TarEntry read_back(const std::vector<std::uint8_t>& bytes) {
    TarReader reader(std::make_unique<SpanReader>(bytes));
    auto entry = reader.next_entry();
    EXPECT_TRUE(entry && *entry);
    return entry && *entry ? **entry : TarEntry{};
}

TEST(TarHeaderWriter, NamesGetPaxAndLongNameRecordsByLengthAndBytes) {
    const std::string hangul = "\xED\x95\x9C\xEA\xB8\x80";  // two 3-byte characters
    struct Case {
        std::string name;
        bool pax;
        bool long_name;
        std::string name_field;  // what the header's 100 bytes hold
    };
    // 98 ASCII bytes then a 3-byte character: the cut at 100 falls inside it.
    const std::string cut = std::string(98, 'k') + hangul;
    // 99 bytes fit with a NUL; 100 fill the field with no NUL, so only a PAX record is added; 101
    // or more also get a GNU long name; the short Hangul name is non-ASCII and still gets a PAX
    // record; the cut name is 104 bytes and keeps only its 98 ASCII bytes.
    const Case cases[] = {
        {std::string(99, 'a'), false, false, std::string(99, 'a') + '\0'},
        {std::string(100, 'b'), true, false, std::string(100, 'b')},
        {std::string(101, 'c'), true, true, std::string(100, 'c')},
        {std::string(300, 'd'), true, true, std::string(100, 'd')},
        {"x/" + hangul, true, false, "x/" + hangul + std::string(100 - 8, '\0')},
        {cut, true, true, std::string(98, 'k') + std::string(2, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size());
        const auto bytes = entry_stream({.name = c.name, .type = '0', .mode = kTarFileMode, .size = 3}, "abc");
        // Running offset into the stream, moved past each optional header and its data blocks in
        // turn.
        std::size_t at = 0;
        if (c.pax) {
            // Byte 156 is the type flag, and 257 holds the POSIX magic and version, so the PAX
            // header is marked as ustar.
            ASSERT_EQ(bytes[at + 156], 'x');
            EXPECT_EQ(field(bytes, at + 257, 8), std::string("ustar\0" "00", 8));
            const std::string record = tar_pax_path_record(c.name);
            EXPECT_EQ(field(bytes, at + kBlock, record.size()), record);
            // Steps over the PAX header block and its record rounded up to whole blocks. For the
            // 300-byte name the record is 310 bytes, which is one block, so `at` becomes 1024.
            at += kBlock + (record.size() + kBlock - 1) / kBlock * kBlock;
        }
        if (c.long_name) {
            ASSERT_EQ(bytes[at + 156], 'L');
            EXPECT_EQ(field(bytes, at, 14), std::string("././@LongLink\0", 14));
            // The size field holds the long name's length plus its NUL, in 11 octal digits and a
            // NUL. For 101 bytes that is 102, written as octal 146.
            EXPECT_EQ(field(bytes, at + 124, 12), fmt::format("{:011o}", c.name.size() + 1) + '\0');
            EXPECT_EQ(field(bytes, at + kBlock, c.name.size() + 1), c.name + '\0');
            // Steps over the long-name header and the name blocks. For 300 bytes the name takes
            // 301 bytes, one block, so `at` grows by 1024.
            at += kBlock + (c.name.size() + 1 + kBlock - 1) / kBlock * kBlock;
        }
        ASSERT_EQ(bytes[at + 156], '0');
        EXPECT_EQ(field(bytes, at, 100), c.name_field);
        // Header, one data block, two end blocks.
        EXPECT_EQ(bytes.size(), at + 4 * kBlock);

        // Our reader must rebuild the whole name from the records, never from the shortened name
        // field.
        const TarEntry entry = read_back(bytes);
        EXPECT_EQ(entry.path, c.name);
        EXPECT_EQ(entry.size, 3u);
    }
}

TEST(TarHeaderWriter, FieldsAreGnuOctalWithEmptyOwnersAndAValidChecksum) {
    // An mtime of 7258118400 still fits the 11 octal digits, whose largest value is 8^11 - 1 =
    // 8589934591.
    const auto bytes = entry_stream({.name = "dir/", .type = '5', .mode = kTarFolderMode, .size = 0, .mtime = 7258118400});
    // A directory with no data needs no PAX block and no data block: one header plus two end
    // blocks.
    ASSERT_EQ(bytes.size(), 3 * kBlock);
    EXPECT_EQ(field(bytes, 100, 8), std::string("0000755\0", 8));
    EXPECT_EQ(field(bytes, 108, 16), std::string(16, '\0'));  // uid, gid
    EXPECT_EQ(field(bytes, 124, 12), std::string("00000000000\0", 12));
    EXPECT_EQ(field(bytes, 136, 12), fmt::format("{:011o}", 7258118400LL) + '\0');  // 2200-01-01
    // The GNU magic, "ustar" with two spaces and a NUL, unlike the POSIX "ustar\0" "00" in the PAX
    // block.
    EXPECT_EQ(field(bytes, 257, 8), std::string("ustar  \0", 8));
    // Everything from the user name field to the end of the block stays zero: owner names, device
    // numbers and the prefix.
    EXPECT_EQ(field(bytes, 265, 512 - 265), std::string(512 - 265, '\0'));  // names, devices
    std::span<const std::uint8_t, 512> header(bytes.data(), 512);
    EXPECT_TRUE(tar_checksum_matches(header));
    EXPECT_EQ(bytes[155], 0);  // seven digits, then NUL

    // A time before 1970 is stored as 0.
    const auto old = entry_stream({.name = "f", .mode = kTarReadOnlyFileMode, .mtime = -86400});
    EXPECT_EQ(field(old, 136, 12), std::string("00000000000\0", 12));
    EXPECT_EQ(field(old, 100, 8), std::string("0000444\0", 8));
    EXPECT_EQ(read_back(old).mtime, 0);
}

TEST(TarHeaderWriter, SizesFrom8GiBUseBase256AndReadBack) {
    TempDir dir;
    // One size just below the base-256 threshold, one at the threshold, and one far above it (1
    // TiB plus 12345).
    const std::uint64_t sizes[] = {kTarBase256From - 1, kTarBase256From, (std::uint64_t{1} << 40) + 12345};
    std::string expected_python;
    std::string files;
    for (const std::uint64_t size : sizes) {
        SCOPED_TRACE(size);
        // Builds a single header block directly, with no data behind it, so huge sizes cost no
        // memory.
        const TarBlock block = tar_gnu_header({.name = "big.bin", .mode = kTarFileMode, .size = size});
        const std::vector<std::uint8_t> bytes(block.begin(), block.end());
        if (size < kTarBase256From) {
            EXPECT_EQ(field(bytes, 124, 12), fmt::format("{:011o}", size) + '\0');
        } else {
            EXPECT_EQ(bytes[124], 0x80);
            std::uint64_t v = 0;
            // The value sits big-endian in the last 8 of the field's 12 bytes; after the 0x80
            // marker, bytes 125 to 127 must be zero.
            for (int i = 128; i < 136; ++i) v = v << 8 | bytes[i];
            EXPECT_EQ(v, size);
            EXPECT_EQ(field(bytes, 125, 3), std::string(3, '\0'));
        }
        EXPECT_EQ(read_back(bytes).size, size);
        // The running file list makes the names unique: h0.bin, then h7.bin once " h0.bin" is 7
        // characters, then h14.bin.
        const std::string name = fmt::format("h{}.bin", files.size());
        write_file(dir / name, bytes);
        files += " " + name;
        expected_python += std::to_string(size) + "\n";
    }
    // python's tarfile parses the headers alone.
    if (!testing::have_tool("python3")) GTEST_SKIP() << "needs python3";
    // `TarInfo.frombuf` parses each 512-byte file as a single header and prints its size, one line
    // per file, in argument order.
    const auto r = run_command("python3 -c " +
                                   shell_quote("import tarfile,sys\nfor f in sys.argv[1:]: "
                                               "print(tarfile.TarInfo.frombuf(open(f,'rb').read(), 'utf-8', "
                                               "'strict').size)") +
                                   files,
                               dir.path());
    EXPECT_EQ(r.output, expected_python);
}

TEST(TarHeaderWriter, PaxRecordLengthCountsItsOwnDigits) {
    // Going up to 1199 crosses the points where the record's length gains a digit.
    for (std::size_t n = 0; n < 1200; ++n) {
        const std::string record = tar_pax_path_record(std::string(n, 'p'));
        // A record starts with the decimal length of the whole record, its own digits included,
        // followed by " path=".
        const std::string prefix = std::to_string(record.size()) + " path=";
        ASSERT_EQ(record.substr(0, prefix.size()), prefix) << n;
        ASSERT_EQ(record.back(), '\n');
    }
    // "a" gives 7 bytes of text plus 1 digit, and "9" is a single digit: but the total counts the
    // space too, giving 9.
    EXPECT_EQ(tar_pax_path_record("a"), "9 path=a\n");
    EXPECT_EQ(tar_pax_path_record(std::string(92, 'z')).size(), 102u);  // 99 + 2 digits does not fit 2
}

TEST(TarHeaderWriter, RefusedNamesWriteNothingAndTheEndIsWrittenOnce) {
    std::vector<std::uint8_t> out;
    VectorWriter w(out);
    TarHeaderWriter tar(w);
    // An empty name and a name with an embedded NUL are both refused before any byte is written.
    EXPECT_FALSE(tar.append_header({.name = ""}));
    EXPECT_FALSE(tar.append_header({.name = std::string_view("a\0b", 3)}));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(tar.finish());
    // A second `finish` still succeeds but adds nothing, as the two-block comparison below shows.
    EXPECT_TRUE(tar.finish());
    EXPECT_EQ(out, std::vector<std::uint8_t>(2 * kBlock, 0));
}

}  // namespace
}  // namespace varmo
