/*
 * Checks that lossy UTF-8 conversion keeps valid text byte for byte and replaces invalid bytes one
 * by one, and which sequences the validity check accepts.
 */
#include "varmo/platform/text.h"

#include <gtest/gtest.h>

namespace varmo::platform {
namespace {

// Bad sequences of two and three bytes come out as two and three replacement sequences, one for
// each byte rather than one for the whole sequence.
TEST(LossyUtf8, ReplacesEachBadByte) {
    EXPECT_EQ(lossy_utf8("plain"), "plain");
    EXPECT_EQ(lossy_utf8("\xED\x95\x9C"), "\xED\x95\x9C");           // 한
    EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong '/'
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // cut sequence
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace varmo::platform
