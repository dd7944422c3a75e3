// Tests of the ZIP writer: the records byte for byte (versions, Zip64 fields
// and end records, descriptors, DOS times and extended timestamps, flags and
// attributes), the in-memory entry job (store or deflate, precompressed
// names, WinZip AES), the plain-file instance's into_inner and its cleanup,
// and archives written here checked by 7zz, unzip, python's zipfile, bsdtar
// and our own reader.
#include "formats/zip/zip_writer.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/stat.h>

#include <map>

#include "extract/extract_fixtures.h"
#include "formats/zip/zip_entry_writer.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/test_archive.h"
#include "zip_test_support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using namespace ziptest;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;

// Little-endian reads; `at` throws on an offset past the end instead of reading outside the
// vector.
std::uint16_t get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }
std::uint32_t get32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(get16(b, at)) | (static_cast<std::uint32_t>(get16(b, at + 2)) << 16);
}
// Built from two 32-bit halves, low half first.
std::uint64_t get64(const Bytes& b, std::size_t at) {
    return static_cast<std::uint64_t>(get32(b, at)) | (static_cast<std::uint64_t>(get32(b, at + 4)) << 32);
}

// Points `out` at a fresh vector the writer appends to; the caller reads `*out` after finish.
ZipWriter<MemorySink> memory_writer(std::shared_ptr<Bytes>& out) {
    out = std::make_shared<Bytes>();
    return ZipWriter<MemorySink>(MemorySink(out));
}

// A file item with a fixed 2020 mtime and no attributes unless given.
InputItem item(std::string name, bool dir = false, std::optional<std::int64_t> mtime = 1600000000,
               std::uint32_t attributes = 0) {
    InputItem i;
    i.archive_name = std::move(name);
    i.is_dir = dir;
    i.mtime = mtime;
    i.attributes = attributes;
    return i;
}

// The extra fields of a header as tag -> data.
std::map<std::uint16_t, Bytes> extra_of(const Bytes& header, std::size_t fixed, std::size_t name_len_at,
                                        std::size_t extra_len_at) {
    // Walks tag/size records from the end of the name to the end of the extra field. Example: a
    // local header (fixed 30, name length at 26, extra length at 28) named "ten.txt" starts its
    // extras at 37. Stops when fewer than 4 bytes remain; a repeated tag keeps its last data.
    std::map<std::uint16_t, Bytes> out;
    std::size_t at = fixed + get16(header, name_len_at);
    const std::size_t end = at + get16(header, extra_len_at);
    while (at + 4 <= end) {
        const std::uint16_t tag = get16(header, at), size = get16(header, at + 2);
        out[tag] = Bytes(header.begin() + static_cast<std::ptrdiff_t>(at + 4),
                         header.begin() + static_cast<std::ptrdiff_t>(at + 4 + size));
        at += 4 + size;
    }
    return out;
}
// 30 and 46 are the fixed sizes of the local and central headers; the name length sits at 26 or
// 28, the extra length right after.
std::map<std::uint16_t, Bytes> local_extra(const Bytes& h) { return extra_of(h, 30, 26, 28); }
std::map<std::uint16_t, Bytes> central_extra(const Bytes& h) { return extra_of(h, 46, 28, 30); }

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

TEST(ZipWriterRecords, EmptyArchiveIsTheEndRecordWithItsComment) {
    // The 70000-byte comment is beyond what the 16-bit length field can hold.
    for (std::string comment : {std::string(), std::string("hello"), std::string(70000, 'c')}) {
        std::shared_ptr<Bytes> out;
        auto w = memory_writer(out);
        w.set_comment(comment);
        ASSERT_TRUE(std::move(w).finish());
        // The writer is expected to keep at most 65535 comment bytes.
        const std::size_t kept = std::min<std::size_t>(comment.size(), 65535);
        ASSERT_EQ(out->size(), 22 + kept);
        EXPECT_EQ(get32(*out, 0), 0x06054b50u);
        // Entry counts (8, 10), directory size (12) and offset (16) are all 0 when nothing was
        // written.
        EXPECT_EQ(get16(*out, 8), 0);
        EXPECT_EQ(get16(*out, 10), 0);
        EXPECT_EQ(get32(*out, 12), 0u);
        EXPECT_EQ(get32(*out, 16), 0u);
        EXPECT_EQ(get16(*out, 20), kept);
    }
}

TEST(ZipWriterRecords, FolderEntry) {
    std::shared_ptr<Bytes> out;
    auto w = memory_writer(out);
    // Asks for attributes 0x1, 0x2 and 0x8 on a folder.
    ASSERT_TRUE(w.write_entry(zip_entry_header(item("docs", true, 1600000000, 0x1 | 0x2 | 0x8)), {}));
    const ZipWriterEntry e = w.entries().at(0);
    EXPECT_EQ(e.name, "docs/");
    EXPECT_EQ(e.method, 0);
    // The name gains a slash, 0x8 is dropped and the directory bit 0x10 is added.
    EXPECT_EQ(e.external_attributes, 0x10u | 0x1 | 0x2);
    const Bytes local = zip_local_header(e, false);
    EXPECT_EQ(get16(local, 4), 10);  // version needed
    EXPECT_EQ(get32(local, 14), 0u);
    EXPECT_EQ(get32(local, 18), 0u);
    EXPECT_EQ(get32(local, 22), 0u);
    const Bytes central = zip_central_header(e);
    // The high byte 0 says MS-DOS, the low byte 63 is version 6.3.
    EXPECT_EQ(get16(central, 4), 63);  // made by MS-DOS, 6.3
    EXPECT_EQ(get16(central, 6), 10);
    EXPECT_EQ(get32(central, 38), 0x13u);
    // A plain file with read-only gets the archive bit 0x20 added: 0x20 | 0x1 = 0x21.
    EXPECT_EQ(zip_entry_header(item("a.txt", false, 0, 0x1)).external_attributes, 0x21u);
}

TEST(ZipWriterRecords, DosTimesAndExtendedTimestampsInBerlin) {
    // DOS date and time are computed in local time, so a fixed zone makes the expected values
    // hold.
    testing::ScopedTimeZone tz("Europe/Berlin");
    struct Case {
        const char* label;
        std::optional<std::int64_t> mtime;
        std::uint16_t date, time;
        bool has_timestamp;
    };
    // Date is (year - 1980) << 9 | month << 5 | day, time is hour << 11 | minute << 5 | seconds /
    // 2. Example: 2020-07-01 12:00:01 local gives (40 << 9) | (7 << 5) | 1 and (12 << 11) | 0.
    const Case cases[] = {
        {"none", std::nullopt, 0x0021, 0, false},
        // 1975-06-01 12:00:00 UTC
        {"1975", 170856000, 0x0021, 0, true},
        // 1979-12-31 23:30:00 UTC is 1980-01-01 00:30 in Berlin
        {"turn of 1980 in local time", 315531000, (0 << 9) | (1 << 5) | 1, (0 << 11) | (30 << 5), true},
        // 2020-07-01 10:00:01 UTC = 12:00:01 CEST (seconds halved, rounded down)
        {"summer time", 1593597601, (40 << 9) | (7 << 5) | 1, (12 << 11) | 0, true},
        // 2040-01-01 00:00:00 UTC = 01:00 local; no longer fits i32
        {"2040", 2208988800, (60 << 9) | (1 << 5) | 1, (1 << 11), false},
        // 2200-03-04 05:06:08 UTC = 06:06:08 local: year held at 2107
        {"2200", 7263493568, (127 << 9) | (3 << 5) | 4, (6 << 11) | (6 << 5) | 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ZipWriterEntry e = zip_entry_header(item("f", false, c.mtime));
        EXPECT_EQ(e.dos_date, c.date);
        EXPECT_EQ(e.dos_time, c.time);
        const auto local = local_extra(zip_local_header(e, false));
        const auto central = central_extra(zip_central_header(e));
        EXPECT_EQ(local.count(0x5455), c.has_timestamp ? 1u : 0u);
        // Local and central headers must carry the same extras.
        EXPECT_EQ(local, central);
        if (c.has_timestamp) {
            const Bytes& ts = local.at(0x5455);
            ASSERT_EQ(ts.size(), 5u);
            EXPECT_EQ(ts[0], 1);
            // Flag byte 1 says only the modification time follows, as a signed 32-bit value.
            EXPECT_EQ(static_cast<std::int32_t>(get32(ts, 1)), *c.mtime);
        }
    }
}

TEST(ZipWriterRecords, Utf8FlagOnlyForHighBytes) {
    // Only bytes of 0x80 and above set the UTF-8 flag; 0x7f and spaces do not.
    const std::pair<std::string, bool> cases[] = {
        {"plain.txt", false}, {"with space/and~tilde.txt", false}, {"\x7f", false},
        {"caf\xc3\xa9.txt", true}, {"\xed\x95\x9c\xea\xb8\x80/", true}};
    for (const auto& [name, utf8] : cases) {
        const ZipWriterEntry e = zip_entry_header(item(name));
        EXPECT_EQ(e.utf8, utf8) << name;
        EXPECT_EQ((e.flags & 0x0800) != 0, utf8) << name;
    }
}

// A streamed local header promises nothing about the sizes, while the central header, written
// after the descriptor, holds the real CRC and sizes.
TEST(ZipWriterRecords, StreamedSmallEntryHeadersDiffer) {
    std::shared_ptr<Bytes> out;
    auto w = memory_writer(out);
    ZipWriterEntry e = zip_entry_header(item("ten.txt"));
    e.method = 8;
    e.flags |= 0x0008;
    // `true` asks for the streamed form: zero CRC, all-ones sizes and a Zip64 extra of zeros.
    ASSERT_TRUE(w.write_local_header(e, true));
    const std::size_t local_size = static_cast<std::size_t>(w.position());
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_TRUE(w.write_raw(data));
    ASSERT_TRUE(w.write_data_descriptor(e, 0x12345678, 10, 10));
    ASSERT_TRUE(std::move(w).finish());

    const Bytes& b = *out;
    EXPECT_EQ(get16(b, 4), 45);
    EXPECT_EQ(get32(b, 14), 0u);
    EXPECT_EQ(get32(b, 18), 0xFFFFFFFFu);
    EXPECT_EQ(get32(b, 22), 0xFFFFFFFFu);
    const Bytes local(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(local_size));
    const auto lx = local_extra(local);
    ASSERT_EQ(lx.count(1), 1u);
    EXPECT_EQ(lx.at(1), Bytes(16, 0));
    // Zip64 comes first.
    EXPECT_EQ(get16(local, 30 + 7), 1);

    // The descriptor follows the 10 data bytes and has 8-byte sizes.
    const std::size_t d = local_size + 10;
    EXPECT_EQ(get32(b, d), 0x08074b50u);
    EXPECT_EQ(get32(b, d + 4), 0x12345678u);
    EXPECT_EQ(get64(b, d + 8), 10u);
    EXPECT_EQ(get64(b, d + 16), 10u);
    const std::size_t c = d + 24;
    EXPECT_EQ(get32(b, c), 0x02014b50u);
    // The central version falls back to 20, deflate, since 10 bytes need no Zip64.
    EXPECT_EQ(get16(b, c + 6), 20);
    const Bytes central(b.begin() + static_cast<std::ptrdiff_t>(c), b.end());
    EXPECT_EQ(central_extra(central).count(1), 0u);
    // Offset 16 holds the CRC, offset 20 the compressed size.
    EXPECT_EQ(get32(b, c + 16), 0x12345678u);
    EXPECT_EQ(get32(b, c + 20), 10u);
}

TEST(ZipWriterRecords, VersionNeededByMethodAndSize) {
    struct Case {
        std::uint16_t method;
        std::uint64_t compressed, uncompressed;
        std::uint16_t local_version, central_version;
    };
    // Stored needs 10, deflate 20, AES (99) 51, and any size from 0xFFFFFFFF up needs 45.
    const Case cases[] = {
        {0, 5, 5, 10, 10},
        {8, 5, 9, 20, 20},
        {99, 33, 5, 51, 51},
        {0, 0xFFFFFFFE, 0xFFFFFFFE, 10, 10},
        {0, 0xFFFFFFFF, 0xFFFFFFFF, 45, 45},
        {8, 1000, 0x100000000, 45, 45},
    };
    for (const Case& c : cases) {
        ZipWriterEntry e = zip_entry_header(item("x"));
        e.method = c.method;
        e.compressed_size = c.compressed;
        e.uncompressed_size = c.uncompressed;
        const Bytes local = zip_local_header(e, false);
        const Bytes central = zip_central_header(e);
        EXPECT_EQ(get16(local, 4), c.local_version);
        EXPECT_EQ(get16(central, 6), c.central_version);
        // 0xFFFFFFFF itself counts as too big, since that value marks a size held in the Zip64
        // extra.
        const bool big = c.compressed >= 0xFFFFFFFF || c.uncompressed >= 0xFFFFFFFF;
        EXPECT_EQ(local_extra(local).count(1), big ? 1u : 0u);
        if (big) {
            EXPECT_EQ(local_extra(local).at(1).size(), 16u);
            EXPECT_EQ(get64(local_extra(local).at(1), 0), c.uncompressed);
            EXPECT_EQ(get64(local_extra(local).at(1), 8), c.compressed);
            // Central: only the values that overflow.
            const std::size_t n = (c.compressed >= 0xFFFFFFFF) + (c.uncompressed >= 0xFFFFFFFF);
            EXPECT_EQ(central_extra(central).at(1).size(), 8 * n);
        }
    }
}

// Counts large writes (entry data) and keeps the small ones (records), so
// an archive can pass 4 GiB without holding it.
class CountingSink final : public Writer {
public:
    // Keeps each write smaller than kOutputBufferSize with its offset and only counts bigger ones,
    // so 4 GiB of data never sits in memory.
    explicit CountingSink(std::shared_ptr<std::vector<std::pair<std::uint64_t, Bytes>>> kept)
        : kept_(std::move(kept)) {}
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override {
        if (buf.size() < kOutputBufferSize) kept_->emplace_back(pos_, Bytes(buf.begin(), buf.end()));
        pos_ += buf.size();
        return buf.size();
    }

private:
    std::shared_ptr<std::vector<std::pair<std::uint64_t, Bytes>>> kept_;
    std::uint64_t pos_ = 0;
};

TEST(ZipWriterRecords, LocalHeaderBeyond4GiBGetsACentralOffsetField) {
    auto kept = std::make_shared<std::vector<std::pair<std::uint64_t, Bytes>>>();
    ZipWriter<CountingSink> w{CountingSink(kept)};
    ZipWriterEntry big = zip_entry_header(item("big.bin"));
    big.flags |= 0x0008;
    ASSERT_TRUE(w.write_local_header(big, true));
    // Each piece is as large as the buffer, so CountingSink only counts it and the kept list holds
    // the records.
    const Bytes piece(kOutputBufferSize, 0);  // buffer-sized: straight through
    const std::uint64_t pieces = 1024;           // 4 GiB
    for (std::uint64_t i = 0; i < pieces; ++i) ASSERT_TRUE(w.write_raw(piece));
    const std::uint64_t big_size = pieces * piece.size();
    ASSERT_TRUE(w.write_data_descriptor(big, 0xABCD, big_size, big_size));
    // The second entry starts past 4 GiB, so its local offset no longer fits 32 bits.
    const std::uint64_t second_offset = w.position();
    ZipWriterEntry small = zip_entry_header(item("small.txt"));
    ASSERT_TRUE(w.write_entry(small, Bytes{'h', 'i'}));
    ASSERT_TRUE(std::move(w).finish());

    ASSERT_FALSE(kept->empty());
    // The last write holds the descriptor, the small entry, the directory and
    // the end records.
    const std::uint64_t cd_offset = second_offset + 30 + 9 + 9 + 2;
    const std::uint64_t tail_start = kept->back().first;
    // The tail is sliced from the last kept write, so that write must start before the directory.
    ASSERT_LT(tail_start, cd_offset);
    const Bytes& last = kept->back().second;
    const Bytes tail(last.begin() + static_cast<std::ptrdiff_t>(cd_offset - tail_start), last.end());
    const Bytes& c1 = tail;
    const auto x1 = central_extra(c1);
    EXPECT_EQ(get32(c1, 0), 0x02014b50u);
    EXPECT_EQ(get16(c1, 6), 45);
    EXPECT_EQ(x1.at(1).size(), 16u);  // both sizes of the big entry
    const std::size_t c2_at = 46 + get16(c1, 28) + get16(c1, 30);
    const Bytes c2(tail.begin() + static_cast<std::ptrdiff_t>(c2_at), tail.end());
    EXPECT_EQ(get32(c2, 0), 0x02014b50u);
    EXPECT_EQ(get16(c2, 6), 45);
    // The offset field holds the all-ones marker, and the real offset is the only value in the
    // central Zip64 extra.
    EXPECT_EQ(get32(c2, 42), 0xFFFFFFFFu);
    const auto x2 = central_extra(c2);
    ASSERT_EQ(x2.at(1).size(), 8u);
    EXPECT_EQ(get64(x2.at(1), 0), second_offset);
    // The directory lies beyond 4 GiB: Zip64 end record and locator.
    const std::size_t c2_size = 46 + get16(c2, 28) + get16(c2, 30);
    const std::size_t z = c2_at + c2_size;
    // The Zip64 end record is 56 bytes with the directory offset at 48; the 20-byte locator
    // follows, then the classic end record at 76.
    EXPECT_EQ(get32(tail, z), 0x06064b50u);
    EXPECT_EQ(get64(tail, z + 48), cd_offset);
    EXPECT_EQ(get32(tail, z + 56), 0x07064b50u);
    EXPECT_EQ(get32(tail, z + 76 + 16), 0xFFFFFFFFu);  // end record: cd offset
}

// Writes `n` empty files and returns the archive.
fs::path write_many(const TempDir& dir, std::size_t n) {
    const fs::path p = dir / ("many" + std::to_string(n) + ".zip");
    auto file = platform::File::create(p);
    EXPECT_TRUE(file);
    ZipWriter<platform::File> w(std::move(*file));
    for (std::size_t i = 0; i < n; ++i) {
        ZipWriterEntry e = zip_entry_header(item("f" + std::to_string(i)));
        EXPECT_TRUE(w.write_entry(std::move(e), {}));
    }
    auto done = std::move(w).finish();
    EXPECT_TRUE(done);
    EXPECT_TRUE(std::move(*done).into_inner());
    return p;
}

TEST(ZipWriterRecords, Zip64EndRecordsFrom65535Entries) {
    TempDir dir;
    // 65534 still fits; 65535 is the all-ones count, so it calls for Zip64.
    for (std::size_t n : {65534u, 65535u}) {
        const Bytes b = testing::read_bytes(write_many(dir, n));
        // No comment, so the classic end record is the last 22 bytes.
        const std::size_t eocd = b.size() - 22;
        ASSERT_EQ(get32(b, eocd), 0x06054b50u);
        const bool zip64 = n > 65534;
        EXPECT_EQ(get32(b, eocd - 20) == 0x07064b50u, zip64) << n;
        EXPECT_EQ(get16(b, eocd + 10), zip64 ? 0xFFFF : n);
        if (zip64) {
            // The Zip64 end record sits 76 bytes back (56 + 20); offset 32 holds the total entry
            // count.
            EXPECT_EQ(get32(b, eocd - 76), 0x06064b50u);
            EXPECT_EQ(get64(b, eocd - 76 + 32), n);
            // The locator points at the Zip64 end record, which starts 22 + 76 bytes before the
            // end of the file.
            EXPECT_EQ(get64(b, eocd - 20 + 8), b.size() - 22 - 76);
        }
        const Opened z = open_zip(dir / ("many" + std::to_string(n) + ".zip"));
        EXPECT_EQ(z.catalog.entries.size(), n);
    }
    // The checks above have already run when a missing tool skips the rest.
    VARMO_REQUIRE_TOOL("python3");
    auto r = run_command("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                         "assert len(z.infolist())==65535; assert z.testzip() is None\" " +
                         shell_quote((dir / "many65535.zip").string()));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    VARMO_REQUIRE_TOOL("7zz");
    r = run_command("7zz t " + shell_quote((dir / "many65535.zip").string()));
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

// ---------------------------------------------------------------------------
// In-memory entries
// ---------------------------------------------------------------------------

struct Compressed {
    // The compressed entry together with the input it came from.
    CompressedZipEntry result;
    Bytes original;
};

// Writes the data to a real file under "src" and compresses it from there; progress must count
// every byte and exactly one entry.
Compressed compress(const TempDir& dir, const std::string& name, const Bytes& data, unsigned level,
                    bool store_precompressed = true, std::optional<std::string> password = std::nullopt) {
    const fs::path src = dir / "src" / name;
    testing::write_file(src, data);
    InputItem i = item(name);
    i.source_path = src;
    i.size = data.size();  // as gathered: the read goes no further
    ProgressContext progress;
    std::optional<std::span<const std::uint8_t>> pw;
    if (password) pw = std::span(reinterpret_cast<const std::uint8_t*>(password->data()), password->size());
    auto r = compress_zip_entry(i, level, store_precompressed, pw, progress);
    EXPECT_TRUE(r) << name;
    if (!r) return {};
    EXPECT_EQ(progress.done_bytes.load(), data.size());
    EXPECT_EQ(progress.done_entries.load(), 1u);
    return {std::move(*r), data};
}

TEST(ZipEntryCompression, StoreOrDeflateByLevelSizeAndName) {
    TempDir dir;
    const Bytes text = testing::pseudo_random_bytes(5000, 3, true);
    const Bytes noise = testing::pseudo_random_bytes(5000, 4);
    struct Case {
        const char* name;
        Bytes data;
        unsigned level;
        bool store_precompressed;
        std::uint16_t method;
    };
    // Up to 64 bytes are stored at any level and 65 can deflate; level 0 stores. Precompressed
    // names are matched on the last extension of the file name, in any case, and only when
    // store_precompressed is set. Deflated output that is no smaller is stored instead.
    const Case cases[] = {
        {"sixty-four", Bytes(64, 'a'), 9, true, 0},
        {"sixty-five", Bytes(65, 'a'), 1, true, 8},
        {"notes.txt", text, 0, true, 0},
        {"notes.txt", text, 7, true, 8},
        {"Photo.JPG", text, 7, true, 0},
        {"backup.tar.gz", text, 7, true, 0},
        {"font.woff2", text, 7, true, 0},
        {"README", text, 7, true, 8},
        {"dir.d/file", text, 7, true, 8},
        {"photo.jpg", text, 7, false, 8},
        {"photo.jpg", noise, 7, false, 0},  // deflate does not shrink it
        {"noise.bin", Bytes(noise.begin(), noise.begin() + 65), 9, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(c.level));
        const Compressed got = compress(dir, c.name, c.data, c.level, c.store_precompressed);
        const ZipWriterEntry& e = got.result.entry;
        EXPECT_EQ(e.method, c.method);
        EXPECT_EQ(e.crc32, crc_of(c.data));
        EXPECT_EQ(e.uncompressed_size, c.data.size());
        // Unencrypted entries carry no extra bytes of their own.
        EXPECT_TRUE(e.extra.empty());
        if (c.method == 0) {
            EXPECT_EQ(got.result.data, c.data);
        } else {
            // A deflated result must shrink the input and decompress back to it.
            EXPECT_LT(got.result.data.size(), c.data.size());
            Bytes back(c.data.size());
            auto* d = libdeflate_alloc_decompressor();
            EXPECT_EQ(libdeflate_deflate_decompress(d, got.result.data.data(), got.result.data.size(), back.data(),
                                                    back.size(), nullptr),
                      LIBDEFLATE_SUCCESS);
            libdeflate_free_decompressor(d);
            EXPECT_EQ(back, c.data);
        }
    }
    // Case does not matter; an empty extension or a longer one than a known name does not count.
    EXPECT_TRUE(is_precompressed_name("a.7Z"));
    EXPECT_FALSE(is_precompressed_name("a."));
    EXPECT_FALSE(is_precompressed_name("archive.woff22"));
}

TEST(ZipEntryCompression, EncryptedEntries) {
    TempDir dir;
    const Compressed empty = compress(dir, "empty.txt", {}, 7, true, "pw");
    // Empty data still yields 28 bytes of AES framing; the CRC stays 0 and bit 0 marks encryption.
    EXPECT_EQ(empty.result.data.size(), 28u);
    EXPECT_EQ(empty.result.entry.method, 99);
    EXPECT_EQ(empty.result.entry.crc32, 0u);
    EXPECT_EQ(empty.result.entry.flags & 1, 1);
    EXPECT_EQ(empty.result.entry.extra, (Bytes{0x01, 0x99, 0x07, 0x00, 0x02, 0x00, 0x41, 0x45, 0x03, 0x00, 0x00}));

    const Bytes text = testing::pseudo_random_bytes(3000, 9, true);
    const Compressed a = compress(dir, "a.txt", text, 7, true, "pw");
    const Compressed b = compress(dir, "b.txt", text, 7, true, "pw");
    // The two bytes at offset 9 of the extra hold 8 once the text is deflated.
    EXPECT_EQ(get16(a.result.entry.extra, 9), 8);
    EXPECT_EQ(a.result.data.size(), b.result.data.size());
    // Same text and password yet different bytes, since each entry gets a fresh salt.
    EXPECT_NE(a.result.data, b.result.data);  // fresh salts
    EXPECT_LT(a.result.data.size(), text.size());
}

// A missing file fails as Io "not-found"; once cancelled, the same call fails as Cancelled and no
// entry is counted.
TEST(ZipEntryCompression, CancelledBeforeOpeningAndUnreadableFiles) {
    ProgressContext progress;
    InputItem i = item("missing");
    i.source_path = "/nonexistent/varmo/missing";
    auto r = compress_zip_entry(i, 7, true, std::nullopt, progress);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ArchiveError::Kind::Io);
    EXPECT_EQ(r.error().code(), "not-found");
    progress.cancel();
    r = compress_zip_entry(i, 7, true, std::nullopt, progress);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ArchiveError::Kind::Cancelled);
    EXPECT_EQ(progress.done_entries.load(), 0u);
}

// ---------------------------------------------------------------------------
// The plain-file instance
// ---------------------------------------------------------------------------

// A file sink whose writes fail with a full disk.
class FullDiskFile final : public Writer {
public:
    // Holds a real file so the path exists on disk, while every write fails with ENOSPC.
    explicit FullDiskFile(platform::File f) : file_(std::move(f)) {}
    IoResult<std::size_t> write(std::span<const std::uint8_t>) override { return IoError::from_errno(ENOSPC); }

private:
    platform::File file_;
};

// The entry fits the buffer, so the error only shows at finish; remove_output_on_error must pass
// it on and delete the file.
TEST(ZipPlainFile, FullDiskDuringIntoInnerReachesTheCallerAndTheFileGoes) {
    TempDir dir;
    const fs::path temp = dir / "a.zip.varmo-edit";
    auto f = platform::File::create(temp);
    ASSERT_TRUE(f);
    ZipWriter<FullDiskFile> w{FullDiskFile(std::move(*f))};
    ASSERT_TRUE(w.write_entry(zip_entry_header(item("d", true)), {}));  // buffered, no error yet
    auto finished = std::move(w).finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().kind, IoErrorKind::StorageFull);
    auto kept = remove_output_on_error(std::move(finished), temp);
    EXPECT_FALSE(kept);
    EXPECT_FALSE(fs::exists(temp));

    // into_inner on its own: the buffered bytes fail, the error comes back.
    auto g = platform::File::create(temp);
    ASSERT_TRUE(g);
    // BufferedSink accepts the bytes and fails only when into_inner flushes them.
    BufferedSink<FullDiskFile> sink{FullDiskFile(std::move(*g))};
    ASSERT_TRUE(sink.write_all(Bytes{1, 2, 3}));
    auto inner = remove_output_on_error(std::move(sink).into_inner(), temp);
    ASSERT_FALSE(inner);
    EXPECT_EQ(ArchiveError::io(inner.error()).code(), "disk-full");
    EXPECT_FALSE(fs::exists(temp));

    // A success passes through and keeps the file.
    auto h = platform::File::create(temp);
    ASSERT_TRUE(h);
    // On success remove_output_on_error keeps the file and its bytes.
    BufferedFileWriter ok{std::move(*h)};
    ASSERT_TRUE(ok.write_all(Bytes{1, 2, 3}));
    EXPECT_TRUE(remove_output_on_error(std::move(ok).into_inner(), temp));
    EXPECT_EQ(testing::read_bytes(temp), (Bytes{1, 2, 3}));
}

// ---------------------------------------------------------------------------
// Interoperability
// ---------------------------------------------------------------------------

struct SampleFile {
    std::string name;
    Bytes data;
    bool dir = false;
    bool read_only = false;
};

// A folder, nested files, text and noise, empty and tiny files, a UTF-8 name, a read-only file and
// a name with a precompressed extension.
std::vector<SampleFile> samples() {
    return {
        {"folder", {}, true},
        {"folder/text.txt", testing::pseudo_random_bytes(40000, 1, true)},
        {"folder/noise.bin", testing::pseudo_random_bytes(3000, 2)},
        {"empty.txt", {}},
        {"tiny.txt", {'h', 'i', '\n'}},
        {"\xed\x95\x9c\xea\xb8\x80 caf\xc3\xa9.txt", testing::pseudo_random_bytes(500, 3, true)},
        {"locked.txt", testing::pseudo_random_bytes(700, 4, true), false, true},
        {"photo.jpg", testing::pseudo_random_bytes(900, 5, true)},
    };
}

// It fits a signed 32-bit value, so the entries keep an extended timestamp.
constexpr std::int64_t kSampleTime = 1500000000;  // 2017-07-14 02:40:00 UTC

// Writes the samples into a ZIP through compress_zip_entry and write_entry.
fs::path write_samples_zip(const TempDir& dir, const std::string& name, std::optional<std::string> password) {
    const fs::path src = dir / (name + ".src");
    const fs::path out = dir / name;
    auto f = platform::File::create(out);
    EXPECT_TRUE(f);
    ZipWriter<platform::File> w(std::move(*f));
    ProgressContext progress;
    std::optional<std::span<const std::uint8_t>> pw;
    if (password) pw = std::span(reinterpret_cast<const std::uint8_t*>(password->data()), password->size());
    for (const SampleFile& s : samples()) {
        InputItem i = item(s.name, s.dir, kSampleTime, s.read_only ? 0x1 : 0);
        i.source_path = src / s.name;
        if (s.dir) {
            EXPECT_TRUE(w.write_entry(zip_entry_header(i), {}));
            continue;
        }
        testing::write_file(i.source_path, s.data);
        i.size = s.data.size();
        auto c = compress_zip_entry(i, 7, true, pw, progress);
        EXPECT_TRUE(c) << s.name;
        EXPECT_TRUE(w.write_entry(std::move(c->entry), c->data));
    }
    auto done = std::move(w).finish();
    EXPECT_TRUE(done);
    EXPECT_TRUE(std::move(*done).into_inner());
    return out;
}

// The times are checked only when asked, apart from the data.
void expect_tree(const fs::path& root, bool check_times) {
    for (const SampleFile& s : samples()) {
        const fs::path p = root / s.name;
        ASSERT_TRUE(fs::exists(p)) << p;
        if (s.dir) {
            EXPECT_TRUE(fs::is_directory(p));
            continue;
        }
        EXPECT_EQ(testing::read_bytes(p), s.data) << p;
        if (check_times) {
            EXPECT_EQ(testing::mtime_of(p), kSampleTime) << p;
        }
    }
}

TEST(ZipWriterInterop, ToolsTestAndExtractWhatWeWrite) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("unzip");
    VARMO_REQUIRE_TOOL("bsdtar");
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    const fs::path zip = write_samples_zip(dir, "plain.zip", std::nullopt);
    const std::string q = shell_quote(zip.string());
    for (const std::string& cmd :
         {"7zz t " + q, "unzip -t " + q,
          "python3 -c \"import zipfile,sys; assert zipfile.ZipFile(sys.argv[1]).testzip() is None\" " + q}) {
        auto r = run_command(cmd);
        EXPECT_EQ(r.exit_code, 0) << cmd << "\n" << r.output;
    }
    struct Extractor {
        const char* label;
        std::string command;  // run in the destination
    };
    const Extractor extractors[] = {
        {"7zz", "7zz x -y " + q}, {"unzip", "unzip -q " + q}, {"bsdtar", "bsdtar -xf " + q}};
    for (const Extractor& x : extractors) {
        SCOPED_TRACE(x.label);
        const fs::path dest = dir / (std::string("x-") + x.label);
        fs::create_directories(dest);
        auto r = run_command(x.command, dest);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        expect_tree(dest, true);
    }
    // The read-only bit reaches unzip's output (MS-DOS attributes).
    struct stat st {};
    ASSERT_EQ(::stat((dir / "x-unzip" / "locked.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);

    // And our own reader.
    ExtractOptions options;
    options.destination = dir / "x-varmo";
    auto report = extract_archive(zip, options, ProgressContext::create());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->issues.empty());
    expect_tree(dir / "x-varmo", true);
}

TEST(ZipWriterInterop, AesEntriesOpenWithThePassword) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("bsdtar");
    TempDir dir;
    // The password has non-ASCII UTF-8 bytes, so the tools and our reader must agree on its bytes.
    const fs::path zip = write_samples_zip(dir, "aes.zip", "s3cret w\xc3\xb6rd");
    const std::string q = shell_quote(zip.string());
    const std::string pw = shell_quote("s3cret w\xc3\xb6rd");
    auto r = run_command("7zz t -p" + pw + " " + q);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // A wrong password must make the test fail.
    r = run_command("7zz t -pwrong " + q);
    EXPECT_NE(r.exit_code, 0) << r.output;

    for (const auto& [label, command] : std::vector<std::pair<std::string, std::string>>{
             {"7zz", "7zz x -y -p" + pw + " " + q}, {"bsdtar", "bsdtar --passphrase " + pw + " -xf " + q}}) {
        SCOPED_TRACE(label);
        const fs::path dest = dir / ("x-" + label);
        fs::create_directories(dest);
        r = run_command(command, dest);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        expect_tree(dest, false);
    }
    ExtractOptions options;
    options.destination = dir / "x-varmo";
    options.password = "s3cret w\xc3\xb6rd";
    auto report = extract_archive(zip, options, ProgressContext::create());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->issues.empty());
    // Our reader must restore the times of encrypted entries too.
    expect_tree(dir / "x-varmo", true);
}

}  // namespace
}  // namespace varmo
