// Tests of a declared size that its entry cannot give, in every format that
// reads a size from a record: such an entry is damage of its own, never a
// need for disk space, so the other entries are written and the entry is an
// Issue (a disc image refuses a file past its end as damage of the whole). Each archive is made by a real tool (ALZ and EGG taken from the
// shared samples) and one size field is then patched.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "extract/extract_fixtures.h"
#include "varmo/detect.h"
#include "varmo/extract/engine.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::tree_contents;

// Writes three small inputs, runs `body`, which leaves orig.<ext> (whole) and
// bad.<ext> (big.bin's size, or that of the named sample entry, patched).
const std::string kPrelude = R"(
import struct, subprocess, zlib, sys, itertools, tarfile
FX = sys.argv[1]
def run(*a): subprocess.run(list(a), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
open('a.txt', 'w').write('first line\n' * 27 + 'end')
open('big.bin', 'w').write('the middle entry\n' * 29 + 'end')
open('c.txt', 'w').write('third line\n' * 63 + 'end')
)";

struct Case {
    const char* ext;
    const char* tool;      // needed besides python3, or nullptr
    bool sample;           // patches a shared sample
    const char* damaged;   // the entry whose size is patched, as listed
    const char* script;
    bool refused = false;  // the reader refuses the whole archive as damaged
};

const Case kCases[] = {
    // 7z: the block's unpack size, in a plain header whose CRCs are redone.
    {"7z", "7zz", false, "big.bin", R"(
run('7zz', 'a', '-t7z', '-bd', '-mhc=off', '-ms=off', '-m0=LZMA', 'orig.7z', 'a.txt', 'big.bin', 'c.txt')
d = bytearray(open('orig.7z', 'rb').read())
off, size, crc = struct.unpack_from('<QQI', d, 12)
h = bytes(d[32 + off:32 + off + size])
assert h[0] == 1
def num(v):
    for extra in range(8):
        if v < 1 << (7 * (extra + 1)):
            return bytes([((0xFF00 >> extra) & 0xFF) | (v >> (8 * extra))]) + v.to_bytes(8, 'little')[:extra]
    return b'\xff' + v.to_bytes(8, 'little')
sizes = [len(open(n, 'rb').read()) for n in ('a.txt', 'big.bin', 'c.txt')]
for order in itertools.permutations(sizes):
    at = h.find(b'\x0c' + b''.join(num(x) for x in order))
    if at >= 0: break
assert at >= 0
old = b'\x0c' + b''.join(num(x) for x in order)
new = b'\x0c' + b''.join(num(1 << 60 if x == sizes[1] else x) for x in order)
h = h[:at] + new + h[at + len(old):]
d = d[:32 + off] + h
struct.pack_into('<QQI', d, 12, off, len(h), zlib.crc32(h))
struct.pack_into('<I', d, 8, zlib.crc32(bytes(d[12:32])))
open('bad.7z', 'wb').write(d)
)"},
    // TAR: a base-256 size on the last entry, its header checksum redone.
    {"tar", nullptr, false, "big.bin", R"(
with tarfile.open('orig.tar', 'w', format=tarfile.GNU_FORMAT) as t:
    for n in ('a.txt', 'c.txt', 'big.bin'): t.add(n)
with tarfile.open('orig.tar') as t: o = t.getmember('big.bin').offset
d = bytearray(open('orig.tar', 'rb').read())
d[o + 124:o + 136] = b'\x80' + (1 << 60).to_bytes(11, 'big')
d[o + 148:o + 156] = b' ' * 8
d[o + 148:o + 156] = b'%06o\x00 ' % sum(d[o:o + 512])
open('bad.tar', 'wb').write(d)
)"},
    // CAB: a file of 2 GiB in a folder of one data block.
    {"cab", "gcab", false, "big.bin", R"(
run('gcab', '-c', '-n', 'orig.cab', 'a.txt', 'big.bin', 'c.txt')
d = bytearray(open('orig.cab', 'rb').read())
struct.pack_into('<I', d, d.find(b'big.bin\x00') - 16, 0x7FFF0000)
open('bad.cab', 'wb').write(d)
)"},
    // ISO 9660: a data length of nearly 4 GiB in both byte orders. The image
    // cannot hold it, and an extent past the image's end is refused whole.
    {"iso", "xorriso", false, "big.bin", R"(
run('xorriso', '-as', 'mkisofs', '-quiet', '-R', '-o', 'orig.iso', 'a.txt', 'big.bin', 'c.txt')
d = bytearray(open('orig.iso', 'rb').read())
at = d.find(b'BIG.BIN;1') - 33
struct.pack_into('<I', d, at + 10, 0xFFFFF800)
struct.pack_into('>I', d, at + 14, 0xFFFFF800)
open('bad.iso', 'wb').write(d)
)", true},
    // EGG: the file header's size.
    {"egg", nullptr, true, "ReadonlyFile.txt", R"(
d = bytearray(open(FX + '/egg/eggdotnet_extattr.egg', 'rb').read())
open('orig.egg', 'wb').write(d)
at = d.rfind(struct.pack('<I', 0x0A8590E3), 0, d.find(b'ReadonlyFile.txt'))
struct.pack_into('<Q', d, at + 8, 1 << 60)
open('bad.egg', 'wb').write(d)
)"},
    // ALZ: a stored file's record widened to 8-byte sizes declaring 2^60.
    {"alz", nullptr, true, "binary.bin", R"(
d = bytearray(open(FX + '/alz/alkegi_store.alz', 'rb').read())
open('orig.alz', 'wb').write(d)
name = d.find(b'binary.bin')
at = d.rfind(b'BLZ\x01', 0, name)
w = name - (at + 4 + 9 + 6) >> 1
packed = int.from_bytes(d[at + 19:at + 19 + w], 'little')
head = d[at:at + 4 + 9]
head[11] = (head[11] & 0x0F) | 0x80
d[at:name] = head + d[at + 13:at + 19] + packed.to_bytes(8, 'little') + (1 << 60).to_bytes(8, 'little')
open('bad.alz', 'wb').write(d)
)"},
};

Result<ExtractReport> extract_with_free_space(const fs::path& archive, const fs::path& out, unsigned threads) {
    auto detected = detect_archive(archive);
    if (!detected) return std::move(detected).error();
    ExtractOptions options = ExtractOptions::for_extract_command(out);
    options.threads = threads;
    ExtractHooks hooks;
    hooks.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 30); };
    return extract_opened_archive(*detected, options, std::make_shared<ProgressContext>(), hooks);
}

TEST(DeclaredSize, ASizeTheEntryCannotGiveIsItsDamageNotADiskNeed) {
    VARMO_REQUIRE_TOOL("python3");
    const fs::path fixtures = testing::shared_fixtures();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ext);
        if ((c.tool && !testing::have_tool(c.tool)) || (c.sample && fixtures.empty())) continue;
        TempDir dir;
        testing::write_file(dir / "make.py", kPrelude + c.script);
        auto made = testing::run_command("python3 make.py " + testing::shell_quote(fixtures.string()), dir.path());
        ASSERT_EQ(made.exit_code, 0) << made.output;
        const std::string ext = std::string(".") + c.ext;

        auto whole = extract_with_free_space(dir / ("orig" + ext), dir / "orig", 0);
        ASSERT_TRUE(whole) << whole.error().message();
        ASSERT_TRUE(whole->issues.empty()) << whole->issues.front().message;
        std::map<std::string, std::string> expected = tree_contents(dir / "orig");
        ASSERT_EQ(expected.erase(c.damaged), 1u);

        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(threads);
            const fs::path out = dir / ("bad" + std::to_string(threads));
            auto report = extract_with_free_space(dir / ("bad" + ext), out, threads);
            if (c.refused) {
                ASSERT_FALSE(report);
                EXPECT_EQ(report.error().code(), "corrupt") << report.error().message();
                continue;
            }
            ASSERT_TRUE(report) << report.error().message();
            ASSERT_FALSE(report->issues.empty());
            bool named = false;
            for (const Issue& i : report->issues) named |= i.path == c.damaged;
            EXPECT_TRUE(named) << report->issues.front().path << ": " << report->issues.front().message;
            EXPECT_EQ(tree_contents(out), expected);
        }
    }
}

}  // namespace
}  // namespace varmo
