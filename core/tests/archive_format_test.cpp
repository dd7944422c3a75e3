/*
 * Checks the format key and JSON-name tables and the pairing of each compressed tar format with
 * its single-stream format.
 */
#include "varmo/archive_format.h"

#include <gtest/gtest.h>

namespace varmo {
namespace {

TEST(ArchiveFormat, KeysJsonNamesAndRoundTrip) {
    EXPECT_EQ(format_key(ArchiveFormat::TarGz), "tar.gz");
    EXPECT_EQ(format_json_name(ArchiveFormat::TarGz), "tar-gz");
    EXPECT_EQ(format_key(ArchiveFormat::SevenZip), "7z");
    EXPECT_EQ(format_key(ArchiveFormat::Iso), "iso");
    // Casting every index below kArchiveFormatCount visits each format, as long as the enum values
    // run from 0 without gaps.
    for (int i = 0; i < kArchiveFormatCount; ++i) {
        auto f = static_cast<ArchiveFormat>(i);
        EXPECT_EQ(format_from_key(format_key(f)), f);
    }
    // A JSON name is not accepted as a key.
    EXPECT_FALSE(format_from_key("tar-gz").has_value());
}

TEST(ArchiveFormat, TarAndStreamPartners) {
    for (int i = static_cast<int>(ArchiveFormat::TarGz); i <= static_cast<int>(ArchiveFormat::TarLz4); ++i) {
        auto tar = static_cast<ArchiveFormat>(i);
        auto stream = stream_of_tar(tar);
        ASSERT_TRUE(stream.has_value());
        // The paired stream format sits five enum values after its tar format.
        EXPECT_EQ(static_cast<int>(*stream), i + 5);
        EXPECT_EQ(tar_of_stream(*stream), tar);
    }
    EXPECT_FALSE(tar_of_stream(ArchiveFormat::Lzma).has_value());
    EXPECT_FALSE(stream_of_tar(ArchiveFormat::Tar).has_value());
    EXPECT_FALSE(tar_of_stream(ArchiveFormat::Zip).has_value());
    EXPECT_FALSE(stream_of_tar(ArchiveFormat::Cab).has_value());
}

}  // namespace
}  // namespace varmo
