// The table, notes and JSON of a catalog, the UTC minute text, and the
// --smart destination rules.
#include <gtest/gtest.h>

#include "catalog_view.h"
#include "report.h"
#include "smart_destination.h"
#include "varmo/testing/support.h"

namespace varmo::cli {
namespace {

TEST(CatalogView, UtcMinutes) {
    EXPECT_EQ(utc_minute_text(0), "1970-01-01 00:00");
    EXPECT_EQ(utc_minute_text(-1), "1969-12-31 23:59");
    EXPECT_EQ(utc_minute_text(951782400), "2000-02-29 00:00");
    EXPECT_EQ(utc_minute_text(4107542399), "2100-02-28 23:59");
    EXPECT_EQ(utc_minute_text(-62135596800), "0001-01-01 00:00");
}

ArchiveCatalog sample_catalog() {
    ArchiveCatalog c;
    c.path = "a.zip";
    c.format = ArchiveFormat::Zip;
    c.entries = {
        CatalogEntry{0, "docs", "Store", std::nullopt, 0, 0, 0, true, false},
        CatalogEntry{-1, "docs/a.txt", "Deflate", 0x12345678u, 1, 1234, 600, false, true},
        CatalogEntry{std::nullopt, "b.bin", "Store", 0u, 2, 5, 5, false, false},
    };
    c.total_size = 1239;
    c.archive_size = 900;
    c.volumes = {"a.z01", "a.zip"};
    return c;
}

TEST(CatalogView, Table) {
    auto c = sample_catalog();
    c.encrypted = true;
    c.encoding = "euc-kr";
    c.truncated = true;
    c.warnings = {"something was odd"};
    c.comment = "hello";
    EXPECT_EQ(catalog_table_text(c),
              "     Modified (UTC)            Size          Packed  Name\n"
              "------------------------------------------------------------------------\n"
              "   1970-01-01 00:00           <DIR>                  docs/\n"
              "   1969-12-31 23:59            1234             600  docs/a.txt*\n"
              "                                  5               5  b.bin\n"
              "------------------------------------------------------------------------\n"
              "                               1239             900  2 files, 1 folders\n"
              "ZIP, encrypted, name encoding: euc-kr, 2 volumes\n"
              "warning: the archive is truncated\n"
              "warning: something was odd\n"
              "Comment:\nhello\n");
}

// Damage inside an archive that ends whole is said by its warnings alone:
// the archive is not said to be cut short.
TEST(CatalogView, DamageOfAWholeArchiveIsNotSaidTruncated) {
    auto c = sample_catalog();
    c.truncated = true;
    c.ends_whole = true;
    c.warnings = {"the archive is damaged: something"};
    const std::string text = catalog_table_text(c);
    EXPECT_EQ(text.find("truncated"), std::string::npos) << text;
    EXPECT_NE(text.find("\nwarning: the archive is damaged: something\n"), std::string::npos) << text;
}

TEST(CatalogView, JsonKeepsTheFixedKeyOrder) {
    auto c = sample_catalog();
    c.entries.resize(2);
    auto text = json_text(catalog_json(c));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n"
              "  \"path\": \"a.zip\",\n"
              "  \"format\": \"zip\",\n"
              "  \"entries\": [\n"
              "    {\n      \"index\": 0,\n      \"path\": \"docs\",\n      \"isDir\": true,\n"
              "      \"size\": 0,\n      \"packed\": 0,\n      \"modified\": 0,\n      \"encrypted\": false,\n"
              "      \"crc\": null,\n      \"method\": \"Store\"\n    },\n"
              "    {\n      \"index\": 1,\n      \"path\": \"docs/a.txt\",\n      \"isDir\": false,\n"
              "      \"size\": 1234,\n      \"packed\": 600,\n      \"modified\": -1,\n      \"encrypted\": true,\n"
              "      \"crc\": 305419896,\n      \"method\": \"Deflate\"\n    }\n"
              "  ],\n"
              "  \"encrypted\": false,\n"
              "  \"headerEncrypted\": false,\n"
              "  \"solid\": false,\n"
              "  \"encoding\": null,\n"
              "  \"totalSize\": 1239,\n"
              "  \"archiveSize\": 900,\n"
              "  \"volumes\": [\n    \"a.z01\",\n    \"a.zip\"\n  ],\n"
              "  \"comment\": null,\n"
              "  \"truncated\": false,\n"
              "  \"warnings\": []\n"
              "}");
}

// `l --json` writes the document in pieces and its entries without the JSON
// library; they must make the same text as the whole document, with and
// without entries, with names that need escaping, are not ASCII or not
// UTF-8.
TEST(CatalogView, JsonInPiecesIsTheWholeDocument) {
    auto with_entries = sample_catalog();
    with_entries.entries.push_back(CatalogEntry{7, "q\"\n\\.txt", "", std::nullopt, 3, 1, 1, false, false});
    with_entries.entries.push_back(
        CatalogEntry{-7, "caf\xc3\xa9 \x01\x7f \xff.txt", "LZMA2:24", 0xFFFFFFFFu, 8, 0, 0, false, true});
    auto without = sample_catalog();
    without.entries.clear();
    for (const ArchiveCatalog& c : {with_entries, without, sample_catalog()}) {
        auto whole = json_text(catalog_json(c));
        ASSERT_TRUE(whole);
        std::string pieces;
        std::size_t calls = 0;
        EXPECT_FALSE(write_catalog_json(c, [&](std::string_view piece) {
            pieces += piece;
            ++calls;
        }));
        EXPECT_EQ(pieces, *whole + "\n");
        EXPECT_GE(calls, 1u);
    }
}

ArchiveCatalog catalog_of(std::vector<std::pair<std::string, bool>> entries) {
    ArchiveCatalog c;
    std::uint64_t i = 0;
    for (auto& [path, dir] : entries) {
        CatalogEntry e;
        e.index = i++;
        e.path = path;
        e.is_dir = dir;
        c.entries.push_back(e);
    }
    return c;
}

TEST(SmartDestination, Rules) {
    varmo::testing::TempDir dir;
    const auto archive = dir / "photos.zip";

    // One top folder named like the archive, nothing of that name beside it.
    auto one_folder = catalog_of({{"photos", true}, {"photos/a.jpg", false}, {"__MACOSX/._a.jpg", false}});
    auto r = choose_smart_destination(archive, std::nullopt, one_folder);
    EXPECT_EQ(r.destination, dir.path());
    EXPECT_FALSE(r.strip_prefix);

    // When it exists: a numbered folder, without the extra photos level.
    std::filesystem::create_directory(dir / "photos");
    r = choose_smart_destination(archive, std::nullopt, one_folder);
    EXPECT_EQ(r.destination, dir / "photos (2)");
    EXPECT_EQ(r.strip_prefix, "photos");

    // Several top-level items: a folder named after the archive.
    auto several = catalog_of({{"a.txt", false}, {"b/c.txt", false}});
    r = choose_smart_destination(archive, std::nullopt, several);
    EXPECT_EQ(r.destination, dir / "photos (2)");
    EXPECT_FALSE(r.strip_prefix);

    // One file that already exists beside the archive.
    varmo::testing::write_file(dir / "a.txt", "x");
    r = choose_smart_destination(dir / "notes.zip", std::nullopt, catalog_of({{"a.txt", false}}));
    EXPECT_EQ(r.destination, dir / "notes");
    EXPECT_FALSE(r.strip_prefix);

    // A top folder named otherwise is kept; --output replaces the base.
    std::filesystem::create_directory(dir / "out");
    std::filesystem::create_directory(dir / "out" / "other");
    r = choose_smart_destination("elsewhere/photos.zip", dir / "out", catalog_of({{"other/x", false}}));
    EXPECT_EQ(r.destination, dir / "out" / "photos");
    EXPECT_FALSE(r.strip_prefix);

    // Nothing but junk: the base folder.
    r = choose_smart_destination(archive, std::nullopt, catalog_of({{"Thumbs.db", false}}));
    EXPECT_EQ(r.destination, dir.path());
}

}  // namespace
}  // namespace varmo::cli
