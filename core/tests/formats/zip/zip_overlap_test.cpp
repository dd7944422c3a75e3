// Tests of ZIP archives whose entries share bytes (zip bombs): directory
// records pointing at one local header, and local headers quoted inside the
// previous entry's data. Listing warns and leaves them out; extraction and
// test refuse the archive before writing anything.
#include <gtest/gtest.h>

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
using testing::write_file;

constexpr std::string_view kRefusal = "overlapping entries (possible zip bomb)";

// shared.zip: python's zipfile writes one deflated entry, then its central
// record is repeated under 20 names, all at the same local header.
// quoted.zip: stored entries each holding the next entry's local header and
// data inside its own data, so every byte after the first header is shared.
// kept.zip: the same entries one after another, which is fine.
constexpr const char* kScript = R"PY(
import io, struct, sys, zipfile, zlib

def shared(path):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('bomb.bin', b'\0' * 100000)
    data = buf.getvalue()
    cd_size, cd_offset = struct.unpack('<II', data[-10:-2])
    record = data[cd_offset:cd_offset + cd_size]
    name_len = struct.unpack('<H', record[28:30])[0]
    fixed, rest = record[:46], record[46 + name_len:]
    records = b''
    for i in range(20):
        name = b'copy%02d.bin' % i
        records += fixed[:28] + struct.pack('<H', len(name)) + fixed[30:] + name + rest
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 20, 20, len(records), cd_offset, 0)
    open(path, 'wb').write(data[:cd_offset] + records + end)

def local(name, payload):
    return struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0x21, zlib.crc32(payload),
                       len(payload), len(payload), len(name), 0) + name

def central(name, payload, offset):
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 0x21, zlib.crc32(payload),
                       len(payload), len(payload), len(name), 0, 0, 0, 0, 0, offset) + name

def chain(path, quoted):
    names = [b'q%d.bin' % i for i in range(5)]
    payloads, body = [], b''
    for name in reversed(names):
        payload = (body if quoted else b'') + b'tail-' + name
        payloads.insert(0, payload)
        body = local(name, payload) + payload
    out, offsets = b'', []
    for name, payload in zip(names, payloads):
        offsets.append(len(out))
        out += local(name, payload) if quoted else local(name, payload) + payload
    if quoted:
        out = body
    records = b''.join(central(n, p, o) for n, p, o in zip(names, payloads, offsets))
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(names), len(names), len(records), len(out), 0)
    open(path, 'wb').write(out + records + end)

shared(sys.argv[1] + '/shared.zip')
chain(sys.argv[1] + '/quoted.zip', True)
chain(sys.argv[1] + '/kept.zip', False)
)PY";

TEST(ZipOverlap, SharedAndQuotedEntriesAreRefusedBeforeWriting) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    write_file(dir / "make.py", kScript);
    auto made = run_command("python3 " + shell_quote((dir / "make.py").string()) + " " + shell_quote(dir.path().string()));
    ASSERT_EQ(made.exit_code, 0) << made.output;

    struct Case {
        const char* archive;
        const char* first_entry;
    };
    for (const Case& c : {Case{"shared.zip", "copy00.bin"}, Case{"quoted.zip", "q0.bin"}}) {
        SCOPED_TRACE(c.archive);
        const fs::path archive = dir / c.archive;

        auto catalog = list_archive(archive, OpenOptions{});
        ASSERT_TRUE(catalog) << catalog.error().message();
        EXPECT_TRUE(catalog->truncated);
        ASSERT_EQ(catalog->entries.size(), 1u);
        EXPECT_EQ(catalog->entries[0].path, c.first_entry);
        EXPECT_NE(std::find(catalog->warnings.begin(), catalog->warnings.end(), kRefusal), catalog->warnings.end());

        ExtractOptions options;
        options.destination = dir / (std::string(c.archive) + ".out");
        options.copy_zone_identifier = false;
        auto extracted = extract_archive(archive, options, ProgressContext::create());
        ASSERT_FALSE(extracted);
        EXPECT_TRUE(extracted.error().is(ArchiveError::Kind::Corrupt));
        EXPECT_NE(extracted.error().message().find(kRefusal), std::string::npos) << extracted.error().message();
        EXPECT_FALSE(fs::exists(options.destination));

        auto tested = test_archive(detected(archive, ArchiveFormat::Zip), OpenOptions{}, ProgressContext::create());
        ASSERT_FALSE(tested);
        EXPECT_NE(tested.error().message().find(kRefusal), std::string::npos);
    }

    // The same entries laid one after another extract as usual.
    ExtractOptions options;
    options.destination = dir / "kept.out";
    options.copy_zone_identifier = false;
    auto kept = extract_archive(dir / "kept.zip", options, ProgressContext::create());
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_TRUE(kept->issues.empty());
    EXPECT_EQ(kept->files, 5u);
    EXPECT_EQ(testing::read_file(dir / "kept.out" / "q4.bin"), "tail-q4.bin");
}

}  // namespace
}  // namespace varmo
