// Tests of entry selection: the junk rule, --only, the selection filters over
// entry lists, the stored names handed to ALZ and EGG extraction, and finding
// the files such an extractor wrote.
#include "extract/selection.h"

#include <gtest/gtest.h>

#include "extract/destination.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// "café" composed and decomposed.
constexpr std::string_view kCafeNfc = "caf\xC3\xA9";
// The same word as kCafeNfc, but with the accent stored as a separate combining mark, so the pair
// checks that names match across both forms while the stored text is handed back unchanged.
constexpr std::string_view kCafeNfd = "cafe\xCC\x81";

// Builds a real ExtractContext through prepare_destination in a temporary folder, so each test
// sees --only and skip_junk exactly as extraction would set them up.
struct Selection {
    TempDir dir;
    ExtractOptions options;
    std::unique_ptr<ExtractContext> ctx;

    explicit Selection(std::optional<std::vector<std::string>> only, bool skip_junk = true) {
        options.destination = dir / "out";
        options.copy_zone_identifier = false;
        options.only = std::move(only);
        options.skip_junk = skip_junk;
        auto made = prepare_destination(options, ProgressContext::create(), dir / "a.zip");
        EXPECT_TRUE(made);
        ctx = std::move(made).value();
    }
};

// The cases show that matching goes by whole path pieces and ignores ASCII case. A suffix like
// ".bak" or "2" keeps a name, and so does a trailing "/". Thumbs.db inside a path is kept.
TEST(JunkEntry, Names) {
    for (std::string_view junk : {"__MACOSX", "__MACOSX/._a.jpg", "docs/__MacOSX/x", "A/B/Thumbs.db", "desktop.INI",
                                  "x/.DS_Store", "._.DS_Store", "a/b/DESKTOP.ini"})
        EXPECT_TRUE(is_junk_entry(junk)) << junk;
    for (std::string_view kept : {"__macosx2/x", "a/thumbs.db/b", "a/__macosx", "Thumbs.db.bak", "my.ds_store", "",
                                  "__macos", "x__macosx/y", "thumbs.db/"})
        EXPECT_FALSE(is_junk_entry(kept)) << kept;
    // Only ASCII letters fold: a dotless capital I does not make "thumbs".
    EXPECT_FALSE(is_junk_entry("TH\xC4\xB0MBS.DB"));
}

// Each given form should reduce to the same name, "docs", despite its trailing, leading "./" or
// doubled separators. A match then needs exact case and whole pieces, so "docs" selects
// "docs/sub/b" but not "docs2/a", "Docs/a" or "a/docs".
TEST(EntrySelection, OnlySelectsTheNameAndWhatLiesBelowIt) {
    for (const auto& given : {std::string("docs"), std::string("docs/"), std::string("./docs//")}) {
        Selection s(std::vector<std::string>{given});
        for (std::string_view in : {"docs", "docs/a", "docs/sub/b"})
            EXPECT_TRUE(entry_is_selected(*s.ctx, in)) << given << " " << in;
        for (std::string_view out : {"docs2/a", "Docs/a", "doc", "a/docs", ""})
            EXPECT_FALSE(entry_is_selected(*s.ctx, out)) << given << " " << out;
    }
    // With several names, an entry is selected when it equals or lies below any one of them: "b/d"
    // shares only the "b" piece with "b/c".
    Selection several(std::vector<std::string>{"a", "b/c"});
    EXPECT_TRUE(entry_is_selected(*several.ctx, "b/c/d"));
    EXPECT_FALSE(entry_is_selected(*several.ctx, "b/d"));
}

// Names that reduce to nothing still leave a selection, but an empty one that matches no entry.
// That differs from having no --only at all, where ctx->selection is unset and every entry is
// selected.
TEST(EntrySelection, OnlyWithEmptyNamesSelectsNothingAndNoOnlySelectsEverything) {
    Selection empty(std::vector<std::string>{"", ".", "./."});
    ASSERT_TRUE(empty.ctx->selection);
    EXPECT_TRUE(empty.ctx->selection->empty());
    EXPECT_FALSE(entry_is_selected(*empty.ctx, "a"));
    EXPECT_FALSE(entry_passes_selection(*empty.ctx, "a"));

    Selection all(std::nullopt);
    EXPECT_TRUE(entry_is_selected(*all.ctx, "anything/at/all"));
}

// entry_is_selected looks only at --only. entry_passes_selection also applies the junk rule, which
// wins even when --only names the junk folder itself, unless skip_junk is false.
TEST(EntrySelection, JunkIsLeftOutEvenWhenSelectedUnlessKept) {
    Selection skip(std::vector<std::string>{"__MACOSX"});
    EXPECT_TRUE(entry_is_selected(*skip.ctx, "__MACOSX/._a.jpg"));
    EXPECT_FALSE(entry_passes_selection(*skip.ctx, "__MACOSX/._a.jpg"));

    Selection keep(std::vector<std::string>{"__MACOSX"}, /*skip_junk=*/false);
    EXPECT_TRUE(entry_passes_selection(*keep.ctx, "__MACOSX/._a.jpg"));
    Selection keep_all(std::nullopt, /*skip_junk=*/false);
    EXPECT_TRUE(entry_passes_selection(*keep_all.ctx, "desktop.ini"));
}

// Stand-ins with the field layout of the ZIP and catalog records.
struct NamedEntry {
    std::string name;
    int id = 0;
};
struct PathEntry {
    std::string path;
    int id = 0;
};

// next hands back pointers into the list in its own order, skipping entries that fail
// entry_passes_selection. Here 2 is outside "docs", 4 is junk and 5 differs in case, leaving 1, 3
// and 6.
TEST(SelectionFilters, YieldPassingEntriesInListOrder) {
    Selection s(std::vector<std::string>{"docs"});
    const std::vector<NamedEntry> zip = {
        {"docs", 1}, {"docs2/a", 2}, {"docs/a", 3}, {"docs/Thumbs.db", 4}, {"Docs/a", 5}, {"docs/sub/b", 6}};
    auto filter = zip_selection_filter(std::span<const NamedEntry>(zip), *s.ctx);
    std::vector<int> ids;
    while (const NamedEntry* e = filter.next()) ids.push_back(e->id);
    EXPECT_EQ(ids, (std::vector<int>{1, 3, 6}));
    EXPECT_EQ(filter.next(), nullptr);  // stays at the end

    // The catalog filter reads path rather than name: "__MACOSX/docs" is dropped as junk, and
    // "other" lies outside "docs".
    const std::vector<PathEntry> catalog = {{"__MACOSX/docs", 1}, {"docs/x", 2}, {"other", 3}};
    auto picked = catalog_selection_filter(std::span<const PathEntry>(catalog), *s.ctx).collect();
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0]->id, 2);

    // A format whose names need normalising first (as 7z and disc images do).
    Selection all(std::nullopt);
    const std::vector<std::string> raw = {"a\\b", "desktop.ini", "c"};
    auto by_normal_form = [](const std::string& e) { return stored_name_normal_form(e); };
    // SelectionFilter takes the function that turns each entry into the name to test. "a\\b"
    // passes once normalised, "desktop.ini" is junk, so 2 of 3 remain.
    SelectionFilter<std::string, decltype(by_normal_form)> custom(raw, *all.ctx, by_normal_form);
    EXPECT_EQ(custom.collect().size(), 2u);
    const std::vector<NamedEntry> none;
    // An empty list yields nullptr on the first call.
    EXPECT_EQ(zip_selection_filter(std::span<const NamedEntry>(none), *all.ctx).next(), nullptr);
}

// Records are matched by the normal form of their stored name: backslashes turned to "/", a
// leading "./" dropped and composed accents. Yet the original text is returned, since the
// extractor must be given the name as stored; "b.txt" is not wanted.
TEST(NextSelectedName, ReturnsTheStoredTextOfMatchingRecords) {
    const std::vector<NamedEntry> records = {{"a\\x.txt", 1},
                                             {std::string(kCafeNfd) + "/y", 2},
                                             {"b.txt", 3},
                                             {"./c.txt", 4}};
    const std::unordered_set<std::string> wanted = {"a/x.txt", std::string(kCafeNfc) + "/y", "c.txt"};
    auto pos = records.begin();
    std::vector<std::string> got;
    while (auto name = next_selected_name(pos, records.end(), wanted, EntryNameField{})) got.push_back(*name);
    EXPECT_EQ(got, (std::vector<std::string>{"a\\x.txt", std::string(kCafeNfd) + "/y", "./c.txt"}));

    pos = records.begin();
    // With nothing wanted, every record is passed over, so pos ends at the end of the list.
    EXPECT_FALSE(next_selected_name(pos, records.end(), {}, EntryNameField{}));
    EXPECT_EQ(pos, records.end());
}

// A name written in composed form is still found on disk when the folder holds it decomposed. When
// nothing matches, the plain joined path comes back for the caller to report as missing.
TEST(ResolveEntryFile, DirectPathThenNfcWalkThenDirectPath) {
    TempDir t;
    // Stored decomposed, as some file systems and extractors keep names.
    write_file(t / std::string(kCafeNfd) / "x", "1");
    write_file(t / "plain" / "y", "2");

    const std::string nfc_name = std::string(kCafeNfc) + "/x";
    auto found = resolve_entry_file(t.path(), nfc_name);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, t / std::string(kCafeNfd) / "x");

    EXPECT_EQ(resolve_entry_file(t.path(), "plain/y"), t / "plain" / "y");
    // No match: the direct path, for the caller to find missing.
    EXPECT_EQ(resolve_entry_file(t.path(), std::string(kCafeNfc) + "/missing"), t / std::string(kCafeNfc) / "missing");
    // A root that does not exist also gives the plain joined path rather than no value.
    EXPECT_EQ(resolve_entry_file(t / "absent", "a/b"), t / "absent" / "a" / "b");
}

// Any name that climbs out with "..", is empty or only a root, or is "..." or "C:", yields no
// value at all, even though a file exists at "../secret".
TEST(ResolveEntryFile, RefusesNamesThatLeaveTheFolder) {
    TempDir t;
    write_file(t / "inside" / "secret", "s");
    write_file(t / "secret", "outside the folder");
    const fs::path folder = t / "inside";
    for (std::string_view bad : {"../secret", "a/../../secret", "..", "x/..", "...", ". ./..", "", "/", "C:"})
        EXPECT_FALSE(resolve_entry_file(folder, bad)) << bad;
    // A leading separator or "." pieces stay inside.
    EXPECT_EQ(resolve_entry_file(folder, "/secret"), folder / "secret");
    EXPECT_EQ(resolve_entry_file(folder, "./secret"), folder / "secret");
}

}  // namespace
}  // namespace varmo
