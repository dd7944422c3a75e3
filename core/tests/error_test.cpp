/*
 * Checks how IoError values become ArchiveError values and what each ArchiveError reports. from_io
 * converts an I/O error by its kind and text into a checksum, corrupt, cancelled or io error. io
 * wraps the error, keeps its text and sorts OS error numbers into codes. Each error exposes a code
 * string, a user message and whether it is fatal. The last test shows Result with VARMO_TRY and
 * VARMO_TRY_ASSIGN passing the first error outward.
 */
#include "varmo/error.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace varmo {
namespace {

// Builds an InvalidData error, the kind whose text from_io inspects to choose between Checksum and
// Corrupt.
IoError invalid_data(std::string text) { return IoError::make(IoErrorKind::InvalidData, std::move(text)); }

TEST(ArchiveError, InvalidDataConvertsByCrcAndLowerCaseChecksum) {
    struct Case {
        const char* text;
        ArchiveError::Kind kind;
        const char* message;
    } cases[] = {
        // The text says what went wrong already: it is the whole message.
        {"CRC mismatch", ArchiveError::Kind::Checksum, "CRC mismatch"},
        {"bad Crc32", ArchiveError::Kind::Checksum, "bad Crc32"},
        {"bad checksum", ArchiveError::Kind::Checksum, "bad checksum"},
        {"Checksum failed", ArchiveError::Kind::Corrupt, "the archive is damaged: Checksum failed"},
        {"bad block", ArchiveError::Kind::Corrupt, "the archive is damaged: bad block"},
    };
    // In these cases, a text with CRC or Crc, or with lower-case checksum, becomes Checksum and is
    // the whole message. Checksum with a capital C does not count, so that text becomes Corrupt
    // and gets the damaged prefix. None of these results is fatal.
    for (const auto& c : cases) {
        ArchiveError e = ArchiveError::from_io(invalid_data(c.text));
        EXPECT_EQ(e.kind(), c.kind) << c.text;
        EXPECT_EQ(e.message(), c.message);
        EXPECT_FALSE(e.is_fatal());
    }
}

TEST(ArchiveError, UnexpectedEofConvertedOrWrapped) {
    IoError eof = IoError::make(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    // The same UnexpectedEof gives two results. from_io reads it as damage with a fixed message
    // that drops the original text, while io keeps the text behind an I/O prefix and codes it
    // truncated.
    ArchiveError converted = ArchiveError::from_io(eof);
    EXPECT_EQ(converted.code(), "corrupt");
    EXPECT_EQ(converted.message(), "the archive is damaged: unexpected end of data");
    ArchiveError wrapped = ArchiveError::io(eof);
    EXPECT_EQ(wrapped.code(), "truncated");
    EXPECT_EQ(wrapped.message(), "I/O error: failed to fill whole buffer");
}

TEST(ArchiveError, CancellationMarker) {
    ArchiveError e = ArchiveError::from_io(cancelled_io_error());
    EXPECT_EQ(e.kind(), ArchiveError::Kind::Cancelled);
    EXPECT_EQ(e.code(), "cancelled");
    EXPECT_TRUE(e.is_fatal());

    // Only the error from cancelled_io_error counts as cancellation. A text ending in a period,
    // the same text under InvalidData, and an errno-made error given the exact kind and text are
    // all rejected, so a match needs more than kind and text.
    EXPECT_TRUE(is_cancelled_error(cancelled_io_error()));
    EXPECT_FALSE(is_cancelled_error(IoError::make(IoErrorKind::Other, "varmo: cancelled.")));
    EXPECT_FALSE(is_cancelled_error(IoError::make(IoErrorKind::InvalidData, "varmo: cancelled")));
    IoError os = IoError::from_errno(EIO);
    os.text = "varmo: cancelled";
    os.kind = IoErrorKind::Other;
    EXPECT_FALSE(is_cancelled_error(os));

    // Any other error of kind Other falls through to the plain Io kind, with code io.
    ArchiveError other = ArchiveError::from_io(IoError::make(IoErrorKind::Other, "something"));
    EXPECT_EQ(other.kind(), ArchiveError::Kind::Io);
    EXPECT_EQ(other.code(), "io");
}

TEST(ArchiveError, OsErrorCodesAndFatality) {
    struct Case {
        int err;
        const char* code;
        bool fatal;
    } cases[] = {
        {EBUSY, "file-in-use", false},      // sharing violation
        {ETXTBSY, "file-in-use", false},    // lock violation
        {ENOSPC, "disk-full", true},
        {EDQUOT, "disk-full", true},
        {ENOENT, "not-found", false},
        {EACCES, "permission-denied", false},
        {EIO, "io", false},
    };
    // Each OS error number maps to a code, and only the disk-full ones are fatal. The wrapped text
    // keeps the "(os error N)" suffix. StorageFull made without an errno is fatal as well.
    for (const auto& c : cases) {
        ArchiveError e = ArchiveError::io(IoError::from_errno(c.err));
        EXPECT_EQ(e.code(), c.code) << c.err;
        EXPECT_EQ(e.is_fatal(), c.fatal) << c.err;
        EXPECT_NE(e.io_error().text.find("(os error " + std::to_string(c.err) + ")"), std::string::npos);
    }
    EXPECT_TRUE(ArchiveError::io(IoError::make(IoErrorKind::StorageFull, "full")).is_fatal());
}

TEST(ArchiveError, CodesMessagesAndFatalSet) {
    struct Case {
        ArchiveError e;
        const char* code;
        const char* message;
        bool fatal;
    } cases[] = {
        {ArchiveError::unsupported_format(), "unsupported-format", "not an archive, or a format Varmo does not support", false},
        {ArchiveError::unsupported_method("PPMd"), "unsupported-method", "unsupported compression method: PPMd", false},
        {ArchiveError::password_required(), "password-required", "this archive is password protected", true},
        {ArchiveError::wrong_password(), "wrong-password", "wrong password", true},
        {ArchiveError::wrong_password_or_damage(), "wrong-password", "wrong password, or the data is damaged", true},
        {ArchiveError::corrupt("x"), "corrupt", "the archive is damaged: x", false},
        {ArchiveError::checksum("a.txt"), "checksum", "checksum mismatch in a.txt", false},
        {ArchiveError::checksum(""), "checksum", "checksum mismatch in the data", false},
        {ArchiveError::checksum_failure("gzip CRC-32 mismatch"), "checksum", "gzip CRC-32 mismatch", false},
        {ArchiveError::checksum_failure("a.txt: CRC mismatch").with_text("CRC mismatch (the block of a.txt)"),
         "checksum", "CRC mismatch (the block of a.txt)", false},
        {ArchiveError::missing_volume("a.7z.001"), "missing-volume", "a split volume is missing: a.7z.001", true},
        {ArchiveError::not_found("a.txt"), "not-found", "entry not found: a.txt", false},
        {ArchiveError::too_large(4096), "too-large", "entry is larger than the allowed 4096 bytes", false},
        {ArchiveError::disk_full(5000, 1200), "disk-full", "not enough disk space: need 5000 bytes, 1200 available", true},
        {ArchiveError::read_only_format(), "read-only-format", "this format cannot be created or edited", false},
        {ArchiveError::cancelled(), "cancelled", "cancelled", true},
        {ArchiveError::other("x"), "other", "x", false},
    };
    // Password errors, missing volume, disk full and cancelled are fatal; the rest are not.
    // with_text replaces the message but keeps the checksum code.
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.code(), c.code);
        EXPECT_EQ(c.e.message(), c.message);
        EXPECT_EQ(c.e.is_fatal(), c.fatal) << c.code;
    }
}

TEST(Result, PropagatesValuesAndErrors) {
    auto half = [](int v) -> Result<int> {
        if (v % 2) return ArchiveError::corrupt("odd");
        return v / 2;
    };
    auto quarter = [&](int v) -> Result<int> {
        VARMO_TRY_ASSIGN(int h, half(v));
        VARMO_TRY_ASSIGN(h, half(h));
        return h;
    };
    auto check = [&](int v) -> Result<void> {
        VARMO_TRY(quarter(v));
        return {};
    };
    // quarter halves twice, so 8 gives 4 and then 2. For 6, 3 is odd, so the second half's error
    // comes back unchanged. check(2) fails because 2 halves to 1, which is odd.
    EXPECT_EQ(*quarter(8), 2);
    EXPECT_EQ(quarter(6).error().message(), "the archive is damaged: odd");
    EXPECT_TRUE(check(4).has_value());
    EXPECT_FALSE(check(2).has_value());
}

}  // namespace
}  // namespace varmo
