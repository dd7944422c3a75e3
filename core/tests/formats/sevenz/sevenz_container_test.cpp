// Tests of 7z creation through the container writer (archives with a
// password, and the archive without entries): block plans, method chains,
// entry records, encrypted folders and headers that 7zz and our reader take
// back byte-exact, and the failure rules (files that vanish, a random source
// that fails, a cancel in the middle of a batch).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>

#include "codecs/seven_zip_aes.h"
#include "create/commit.h"
#include "create/pipeline.h"
#include "extract/extract_fixtures.h"
#include "formats/sevenz/sevenz_container_writer.h"
#include "formats/sevenz/sevenz_create.h"
#include "varmo/catalog.h"
#include "varmo/create.h"
#include "varmo/detect.h"
#include "varmo/extract/engine.h"
#include "varmo/platform/process.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::tree_contents;
using testing::write_file;

using Bytes = std::vector<std::uint8_t>;
// 1 << 20 is an int widened here, so products such as 64 * MiB + 1 are computed in 64 bits.
constexpr std::uint64_t MiB = 1 << 20;

// With text false the bytes are not limited to text, as in two.bin and the .bin sources.
std::string text_bytes(std::size_t n, std::uint32_t seed, bool text = true) {
    auto b = testing::pseudo_random_bytes(n, seed, text);
    return {b.begin(), b.end()};
}

// Searches the raw archive bytes, so a hit means the name is stored uncoded somewhere in the file.
bool contains(const Bytes& hay, std::string_view needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The name as UTF-16LE, as 7z headers store names.
std::string utf16(std::string_view ascii) {
    // Only ASCII comes out right: each byte is followed by a zero byte.
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// ---------------------------------------------------------------------------
// Rules: block plans, chains, entry records
// ---------------------------------------------------------------------------

std::vector<InputItem> items_of(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
    // Only the name and size are set; every other field keeps its default.
    std::vector<InputItem> items;
    for (const auto& [name, size] : files) {
        InputItem item;
        item.archive_name = name;
        item.size = size;
        items.push_back(item);
    }
    return items;
}

TEST(SevenZContainerRules, BlockPlans) {
    // Each case gives the input, the solid flag and the thread count, then the expected limit, the
    // names per block, the multi flag per block and the names placed in `large`.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::uint64_t>> files;
        bool solid;
        unsigned threads;
        std::uint64_t limit;
        std::vector<std::vector<std::string>> blocks;  // names per block
        std::vector<bool> multi;
        std::vector<std::string> large;
    };
    std::vector<std::pair<std::string, std::uint64_t>> hundred;
    for (int i = 0; i < 100; ++i) hundred.emplace_back(fmt::format("f{:03}", i), MiB);
    std::vector<std::vector<std::string>> hundred_blocks(9);
    // 100 MiB over 8 threads gives a limit of 12.5 MiB, so twelve 1 MiB files fill a block. i / 12
    // places twelve per block, and the min with 8 sends f096 to f099 into a ninth block of four.
    for (int i = 0; i < 100; ++i) hundred_blocks[static_cast<std::size_t>(std::min(i / 12, 8))].push_back(fmt::format("f{:03}", i));

    // The cases pin these rules. With one thread, a file of exactly 64 MiB stays in a block, while
    // one a byte larger goes to `large`. Extensions sort regardless of case, and a name without
    // one comes first. A limit under 2 MiB is raised to 2 MiB, so a and b fill one block. With
    // eight threads, the 40 MiB file gets a block of its own marked multi.
    const std::vector<Case> cases = {
        {"100 x 1 MiB on 8 threads", hundred, true, 8, 100 * MiB / 8, hundred_blocks, std::vector<bool>(9, false), {}},
        {"64 MiB exactly, then one byte more",
         {{"a", 64 * MiB}, {"b", 64 * MiB + 1}, {"c", 10}},
         true, 1, 64 * MiB, {{"a"}, {"c"}}, {false, false}, {"b"}},
        {"sorted by extension, then name",
         {{"b/Z.TXT", 10}, {"a.txt", 10}, {"c.bin", 10}, {"README", 10}, {"x.Bin", 10}},
         true, 4, 2 * MiB, {{"README", "c.bin", "x.Bin", "a.txt", "b/Z.TXT"}}, {false}, {}},
        {"not solid: a block per file, input order",
         {{"b.txt", 10}, {"a.txt", 10}}, false, 4, 2 * MiB, {{"b.txt"}, {"a.txt"}}, {false, false}, {}},
        {"the limit's floor of 2 MiB", {{"a", MiB}, {"b", MiB}, {"c", MiB}}, true, 8, 2 * MiB, {{"a", "b"}, {"c"}},
         {false, false}, {}},
        {"one file above the limit and 16 MiB: the chunked chain",
         {{"big", 40 * MiB}, {"small", 100}}, true, 8, (40 * MiB + 100) / 8, {{"big"}, {"small"}}, {true, false}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto items = items_of(c.files);
        std::vector<const InputItem*> pointers;
        // The plan keeps pointers into `items`, which must therefore outlive it.
        for (const auto& item : items) pointers.push_back(&item);
        const SevenZContainerPlan plan = plan_7z_container(pointers, c.solid, c.threads);
        EXPECT_EQ(plan.limit, c.limit);
        std::vector<std::vector<std::string>> blocks;
        std::vector<bool> multi;
        for (const auto& b : plan.blocks) {
            blocks.emplace_back();
            for (const InputItem* f : b.files) blocks.back().push_back(f->archive_name);
            multi.push_back(b.multi);
        }
        EXPECT_EQ(blocks, c.blocks);
        EXPECT_EQ(multi, c.multi);
        std::vector<std::string> large;
        for (const InputItem* f : plan.large) large.push_back(f->archive_name);
        EXPECT_EQ(large, c.large);
    }
}

TEST(SevenZContainerRules, ChainsAndEntryRecords) {
    const std::optional<std::string> password = "Secret";
    const struct {
        CompressionLevel level;
        SevenZChainKind kind;
        SevenZCoder coder;
        std::size_t chunk;
    } chains[] = {
        {CompressionLevel::store(), SevenZChainKind::Multi, SevenZCoder::Copy, 0},
        {CompressionLevel::normal(), SevenZChainKind::Copy, SevenZCoder::Copy, 0},
        {CompressionLevel::normal(), SevenZChainKind::Single, SevenZCoder::Lzma2, 0},
        {CompressionLevel::normal(), SevenZChainKind::Multi, SevenZCoder::Lzma2, 8 * MiB},
    };
    for (const auto& c : chains) {
        // Every chain has AES because a password is given. The store level picks the copy coder
        // even for the multi kind, and only the normal-level multi chain has a chunk size, 8 MiB.
        auto chain = build_7z_methods(password, c.level, sevenz_preset(c.level), 4, c.kind);
        ASSERT_TRUE(chain) << chain.error().message();
        EXPECT_EQ((*chain)->coder, c.coder);
        EXPECT_EQ((*chain)->chunk, c.chunk);
        ASSERT_TRUE((*chain)->aes);
        // 2^19 rounds (as 7z writers use), a fresh 16-byte salt, its key.
        const SevenZAesElement& aes = *(*chain)->aes;
        EXPECT_EQ(aes.cycles_power, 19u);
        ASSERT_EQ(aes.salt.size(), 16u);
        codecs::SevenZipAesProps props;
        props.salt = aes.salt;
        // The key is derived again from the password and the chain's salt through the codecs
        // function, so the writer's key must match what a reader derives.
        EXPECT_EQ(codecs::derive_seven_zip_aes_key(codecs::seven_zip_password("Secret"), props).value(), aes.key);
    }
    auto a = build_7z_methods(password, CompressionLevel::normal(), 6, 4, SevenZChainKind::Single);
    auto b = build_7z_methods(password, CompressionLevel::normal(), 6, 4, SevenZChainKind::Single);
    // Each build draws a new salt, and each draw_7z_iv call draws a new IV, even on the same
    // chain.
    EXPECT_NE((*a)->aes->salt, (*b)->aes->salt);
    EXPECT_NE(draw_7z_iv(**a).value(), draw_7z_iv(**a).value());
    // A missing password and an empty one both give a chain without AES.
    for (const std::optional<std::string>& none : {std::optional<std::string>{}, std::optional<std::string>{""}})
        EXPECT_FALSE(build_7z_methods(none, CompressionLevel::normal(), 6, 4, SevenZChainKind::Single).value()->aes);

    const SevenZRandomSource broken = [](std::span<std::uint8_t>) -> IoResult<void> {
        return IoError::make(IoErrorKind::Other, "no entropy");
    };
    // With the failing source, no chain is built, and the error names the random source instead of
    // carrying the I/O message.
    auto failed = build_7z_methods(password, CompressionLevel::normal(), 6, 4, SevenZChainKind::Single, broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), ArchiveError::other("the system's random source failed"));

    InputItem dir;
    dir.archive_name = "d";
    dir.is_dir = true;
    dir.attributes = 0x2;
    dir.modified = 100;
    dir.created = std::uint64_t{1} << 63;  // negative as a signed FILETIME: left out
    // The largest positive value is kept, as the checks below show.
    dir.accessed = (std::uint64_t{1} << 63) - 1;
    const SevenZEntryRecord d = entry_from_item(dir);
    EXPECT_EQ(d.modified, 100u);
    EXPECT_FALSE(d.created);
    EXPECT_EQ(d.accessed, (std::uint64_t{1} << 63) - 1);
    EXPECT_TRUE(d.is_dir);
    // A folder has no data stream; the 5-byte file below has one.
    EXPECT_FALSE(d.has_stream);
    EXPECT_EQ(d.attributes, 0x2u);
    InputItem file;
    file.archive_name = "f";
    file.size = 5;
    EXPECT_TRUE(entry_from_item(file).has_stream);
    EXPECT_FALSE(entry_from_item(file).is_dir);
}

// ---------------------------------------------------------------------------
// The container writer on its own
// ---------------------------------------------------------------------------

#define REQUIRE_7ZZ() VARMO_REQUIRE_TOOL("7zz")

// 7zz tests the archive with `password` and extracts it; the tree must
// equal `expected`.
void expect_7zz_gives(const fs::path& archive, const std::string& password,
                      const std::map<std::string, std::string>& expected, const fs::path& out) {
    // -bd turns off the progress display and -bso0 silences standard output. The password is
    // inserted unquoted, so it must contain no shell metacharacters.
    auto t = run_command(fmt::format("7zz t -bd -p{} {}", password, shell_quote(archive.string())));
    ASSERT_EQ(t.exit_code, 0) << t.output;
    auto x = run_command(
        fmt::format("7zz x -bd -bso0 -p{} -o{} {}", password, shell_quote(out.string()), shell_quote(archive.string())));
    ASSERT_EQ(x.exit_code, 0) << x.output;
    EXPECT_EQ(tree_contents(out), expected);
}

Result<ExtractReport> extract_ours(const fs::path& archive, const fs::path& out, std::optional<std::string> password) {
    auto d = detect_archive(archive);
    // A detection error is returned as is, with nothing extracted.
    if (!d) return std::move(d).error();
    ExtractOptions options;
    options.destination = out;
    options.copy_zone_identifier = false;
    options.password = std::move(password);
    return extract_opened_archive(*d, options, ProgressContext::create());
}

SevenZEntryRecord record(std::string name, bool is_dir = false) {
    SevenZEntryRecord e;
    e.name = std::move(name);
    e.is_dir = is_dir;
    e.modified = 132000000000000000ull;  // 2019
    // 7zz shows this value as "Created = 2016-02-15", which the listing check below looks for.
    e.created = 131000000000000000ull;
    return e;
}

TEST(SevenZContainerWriter, ChunkedEncryptedFoldersAndAnEncryptedHeader) {
    REQUIRE_7ZZ();
    TempDir dir;
    const std::string big = text_bytes(600000, 1);
    const std::string one = text_bytes(70000, 2);
    const std::string two = text_bytes(5000, 3, false);

    // AES and LZMA2 in chunks of 64 KiB, three at a time, each primed with
    // the 64 KiB before it; the prepared block through one encoder.
    auto base = build_7z_methods(std::string("Secret"), CompressionLevel::normal(), 6, 3, SevenZChainKind::Single);
    ASSERT_TRUE(base);
    SevenZMethodChain chunked = **base;
    chunked.lzma2.dictionary_size = 65536;
    chunked.chunk = 65536;
    chunked.workers = 3;

    // The same content is written twice, once with a readable header and once with the header
    // encrypted.
    for (bool hide_names : {false, true}) {
        SCOPED_TRACE(hide_names);
        const fs::path dest = dir / (hide_names ? "hidden.7z" : "plain.7z");
        auto out = OutputVolumeSet::create(dest, false, 0);
        ASSERT_TRUE(out);
        SevenZContainerWriter w(std::move(out).value());
        // start comes before the methods and entries. The chunked chain set here applies to
        // add_entry, while the prepared block is coded beforehand with base.
        ASSERT_TRUE(w.start());
        w.set_methods(std::make_shared<const SevenZMethodChain>(chunked));
        w.set_header_encryption(hide_names);
        // A folder and an empty file go in without streams.
        w.add_empty_entry(record("in", true));
        w.add_empty_entry(record("in/empty.txt"));

        std::vector<std::unique_ptr<Reader>> readers;
        readers.push_back(std::make_unique<SpanReader>(std::span(reinterpret_cast<const std::uint8_t*>(one.data()), one.size())));
        readers.push_back(std::make_unique<SpanReader>(std::span(reinterpret_cast<const std::uint8_t*>(two.data()), two.size())));
        // The block is coded before it is added, using base and a freshly drawn IV over 75000
        // bytes of input.
        auto block = prepare_7z_block(**base, draw_7z_iv(**base).value(), {record("in/one.txt"), record("in/two.bin")},
                                      std::move(readers), one.size() + two.size());
        ASSERT_TRUE(block) << block.error().message();
        // AES works in 16-byte blocks, so the packed size is a multiple of 16, and the folder
        // record states exactly the bytes held.
        EXPECT_EQ(block->folder.packed_size % 16, 0u);
        EXPECT_EQ(block->folder.packed_size, block->packed.size());
        ASSERT_TRUE(w.add_prepared_block(std::move(block).value()));

        SpanReader big_reader(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
        auto added = w.add_entry(record("in/big.txt"), big_reader);
        ASSERT_TRUE(added) << added.error().message();
        auto finished = w.finish();
        ASSERT_TRUE(finished) << finished.error().message();
        // The checks below read dest itself, so the output is committed first.
        ASSERT_TRUE(commit_output(std::move(w.output().volume_set()), true));

        const std::map<std::string, std::string> expected = {{"in/", ""},
                                                             {"in/empty.txt", ""},
                                                             {"in/one.txt", one},
                                                             {"in/two.bin", two},
                                                             {"in/big.txt", big}};
        expect_7zz_gives(dest, "Secret", expected, dir / (dest.stem().string() + "-7zz"));
        // A wrong password must make 7zz's test fail.
        EXPECT_NE(run_command("7zz t -pWrong " + shell_quote(dest.string())).exit_code, 0);
        auto ours = extract_ours(dest, dir / (dest.stem().string() + "-ours"), "Secret");
        ASSERT_TRUE(ours) << ours.error().message();
        EXPECT_TRUE(ours->issues.empty());
        EXPECT_EQ(tree_contents(dir / (dest.stem().string() + "-ours")), expected);

        // Times as 7zz shows them; names hidden without the password.
        auto slt = run_command("7zz l -slt -pSecret " + shell_quote(dest.string()));
        EXPECT_NE(slt.output.find("Created = 2016-02-15"), std::string::npos) << slt.output;
        auto listing = list_archive(dest, {});
        const Bytes bytes = read_bytes(dest);
        // With the header encrypted, listing needs the password, for us and for 7zz given an empty
        // one. With a readable header, all five entries list without one, and the archive reports
        // itself as encrypted.
        if (hide_names) {
            ASSERT_FALSE(listing);
            EXPECT_TRUE(listing.error().is(ArchiveError::Kind::PasswordRequired)) << listing.error().message();
            EXPECT_NE(run_command("7zz l -p " + shell_quote(dest.string())).exit_code, 0);
        } else {
            ASSERT_TRUE(listing) << listing.error().message();
            EXPECT_EQ(listing->entries.size(), 5u);
            EXPECT_TRUE(listing->encrypted);
        }
        // In both passes, no name appears in the raw bytes, as ASCII or as UTF-16LE.
        for (const char* name : {"one.txt", "two.bin", "big.txt", "empty.txt"}) {
            EXPECT_FALSE(contains(bytes, name)) << name;
            EXPECT_FALSE(contains(bytes, utf16(name))) << name;
        }
    }
}

// ---------------------------------------------------------------------------
// Creation through the pipeline
// ---------------------------------------------------------------------------

// The container way with a hook between gathering and writing and a random
// source of the test's choosing.
std::function<void()> g_before_write;
// hooked_writer captures nothing, so the hook and the random source reach it through these
// globals.
const SevenZRandomSource* g_random = nullptr;

WriterResult hooked_writer(std::span<const InputItem> items, MultiVolumeWriter out, const CreateOptions& options,
                           ProgressContext& progress, CreateReport& report) {
    if (g_before_write) g_before_write();
    return create_7z_container(items, std::move(out), options, progress, report, g_random);
}

Result<CreateReport> create_hooked(const fs::path& input, const fs::path& dest, CreateOptions options,
                                   ProgressContext& progress, std::function<void()> before = {},
                                   const SevenZRandomSource* random = nullptr) {
    options.format = ArchiveFormat::SevenZip;
    // Set only for this call and cleared after it, so no later creation sees a stale hook; the
    // pointed-to source must outlive the call.
    g_before_write = std::move(before);
    g_random = random;
    const std::vector<fs::path> inputs{input};
    auto r = create_with_writer(hooked_writer, inputs, dest, options, progress, {});
    g_before_write = nullptr;
    g_random = nullptr;
    return r;
}

TEST(SevenZContainerCreate, FilesThatVanishAndBlocksThatFailWhole) {
    REQUIRE_7ZZ();
    TempDir dir;
    fs::create_directories(dir / "src" / "in");
    // Six text files of 20000 to 20005 bytes and two 50000-byte binaries, eight inputs in all.
    for (int i = 0; i < 6; ++i) write_file(dir / "src" / "in" / fmt::format("f{}.txt", i), text_bytes(20000 + i, 10 + i));
    write_file(dir / "src" / "in" / "noise.bin", text_bytes(50000, 30, false));
    write_file(dir / "src" / "in" / "also.bin", text_bytes(50000, 31, false));

    // Not solid: f0 and f1 are blocks of their own that lose every file; f2
    // loses its data after gathering; a stored file goes as well.
    CreateOptions options;
    options.password = "pw";
    options.solid = false;
    ProgressContext progress;
    auto made = create_hooked(dir / "src" / "in", dir / "a", options, progress, [&] {
        for (const char* gone : {"f0.txt", "f1.txt", "also.bin"}) fs::remove(dir / "src" / "in" / gone);
        write_file(dir / "src" / "in" / "f2.txt", "");
    });
    ASSERT_TRUE(made) << made.error().message();
    std::map<std::string, std::string> codes;
    // Issues are keyed by bare file name, so the check does not depend on how their paths are
    // written.
    for (const Issue& i : made->skipped) codes[fs::path(i.path).filename().string()] = i.code;
    // f2, read short, is archived as read and said to have changed.
    EXPECT_EQ(codes, (std::map<std::string, std::string>{{"f0.txt", "not-found"},
                                                         {"f1.txt", "not-found"},
                                                         {"also.bin", "not-found"},
                                                         {"f2.txt", "changed"}}));
    // Blocks count every file, opened or not (also.bin, which the probe
    // could no longer read, went to a block); a stored file once added.
    EXPECT_EQ(progress.done_entries.load(), 8u);

    // f2.txt is now empty on disk, so once the removed files are dropped, the source tree itself
    // is the expected result.
    std::map<std::string, std::string> expected = tree_contents(dir / "src");
    for (const char* gone : {"in/f0.txt", "in/f1.txt", "in/also.bin"}) expected.erase(gone);
    expect_7zz_gives(made->path, "pw", expected, dir / "a-7zz");  // f2.txt empty, as read

    // A random source that fails ends the creation before anything is kept.
    const SevenZRandomSource broken = [](std::span<std::uint8_t>) -> IoResult<void> {
        return IoError::make(IoErrorKind::Other, "no entropy");
    };
    ProgressContext p2;
    // Same options, but with the failing source: the whole creation fails with the random source's
    // error.
    auto no_random = create_hooked(dir / "src" / "in", dir / "b", options, p2, {}, &broken);
    ASSERT_FALSE(no_random);
    EXPECT_EQ(no_random.error(), ArchiveError::other("the system's random source failed"));
    // Nothing was committed, so no b.7z exists.
    EXPECT_FALSE(fs::exists(dir / "b.7z"));
}

TEST(SevenZContainerCreate, ACancelInTheMiddleOfABatchCommitsNothing) {
    TempDir dir;
    fs::create_directories(dir / "src" / "in");
    for (int i = 0; i < 4; ++i) write_file(dir / "src" / "in" / fmt::format("f{}.txt", i), text_bytes(30000, 50 + i));
    write_file(dir / "old.7z", "keep me");
    CreateOptions options;
    options.password = "pw";
    options.solid = false;
    options.overwrite = true;
    ProgressContext progress;
    // Cancel while the first batch's IVs are drawn: its block jobs then see
    // the cancel in their readers, in the middle of the batch.
    int draws = 0;
    const SevenZRandomSource cancelling = [&](std::span<std::uint8_t> buf) -> IoResult<void> {
        if (++draws == 4) progress.cancel();  // two salts (multi, single), then the IVs
        // All other draws still come from the system source.
        return platform::secure_random_bytes(buf);
    };
    // old.7z is the destination with overwrite on, so a cancelled creation must leave its old
    // content.
    auto made = create_hooked(dir / "src" / "in", dir / "old.7z", options, progress, {}, &cancelling);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().is(ArchiveError::Kind::Cancelled)) << made.error().message();
    EXPECT_GE(draws, 4);
    EXPECT_EQ(testing::read_file(dir / "old.7z"), "keep me");
    std::size_t files = 0;
    // Counts every entry of the test directory, files and folders alike.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 2u);  // src and old.7z: no temporary file
}

TEST(SevenZContainerCreate, ArchivesWithoutEntries) {
    REQUIRE_7ZZ();
    TempDir dir;
    for (const std::optional<std::string>& password : {std::optional<std::string>{}, std::optional<std::string>{"pw"}}) {
        SCOPED_TRACE(password.value_or("(none)"));
        const fs::path dest = dir / (password ? "pw.7z" : "none.7z");
        auto out = OutputVolumeSet::create(dest, false, 0);
        ASSERT_TRUE(out);
        CreateOptions options;
        options.format = ArchiveFormat::SevenZip;
        options.password = password;
        options.encrypt_names = true;
        ProgressContext progress;
        CreateReport report;
        auto made = create_7z(std::span<const InputItem>{}, std::move(out).value(), options, progress, report);
        ASSERT_TRUE(made) << made.error().error.message();
        ASSERT_TRUE(commit_output(std::move(made->volume_set()), true));
        // 32 bytes is just the start header: six signature bytes, two version bytes, a 4-byte CRC
        // and 20 bytes of offset, size and CRC. No header and no encrypted data follow, even with
        // a password.
        EXPECT_EQ(fs::file_size(dest), 32u);
        // 7zz must pass both archives, with -ppw given even to the one made without a password.
        auto t = run_command("7zz t -ppw " + shell_quote(dest.string()));
        EXPECT_EQ(t.exit_code, 0) << t.output;
        auto listing = list_archive(dest, {});
        // Listing needs no password, because there is no header whose names could be hidden.
        ASSERT_TRUE(listing) << listing.error().message();
        EXPECT_TRUE(listing->entries.empty());
    }
}

}  // namespace
}  // namespace varmo
