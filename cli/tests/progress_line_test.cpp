// The size texts, the progress line's fields and its fitting to the
// console width, and character padding.
#include "progress_line.h"

#include <gtest/gtest.h>

#include "text_layout.h"

namespace varmo::cli {
namespace {

TEST(ProgressLine, FormatSize) {
    EXPECT_EQ(format_size(0), "0 B");
    EXPECT_EQ(format_size(1023), "1023 B");
    EXPECT_EQ(format_size(1024), "1.0 KB");
    EXPECT_EQ(format_size(1536), "1.5 KB");
    // The unit changes only when the unrounded value reaches 1024.
    EXPECT_EQ(format_size(1048575), "1024.0 KB");
    EXPECT_EQ(format_size(1048576), "1.0 MB");
    EXPECT_EQ(format_size(UINT64_MAX), "16384.0 PB");
}

TEST(ProgressLine, Eta) {
    EXPECT_EQ(format_eta(std::nullopt), "ETA --:--");
    EXPECT_EQ(format_eta(0), "ETA 00:00");
    EXPECT_EQ(format_eta(3599999), "ETA 59:59");
    EXPECT_EQ(format_eta(3600000), "ETA 1:00:00");
    EXPECT_EQ(format_eta(90061000), "ETA 25:01:01");
}

TEST(ProgressLine, Columns) {
    EXPECT_EQ(console_columns(std::nullopt), 100u);
    EXPECT_EQ(console_columns("80"), 80u);
    EXPECT_EQ(console_columns("+40"), 40u);
    EXPECT_EQ(console_columns("0"), 0u);
    for (const char* odd : {"", " 80", "80x", "-1", "0x50", "99999999999999999999"})
        EXPECT_EQ(console_columns(odd), 100u) << odd;
}

TEST(ProgressLine, HeadWithoutTotals) {
    ProgressLineInput in;
    in.total_entries = 12;
    in.done_entries = 5;
    EXPECT_EQ(format_progress_line(in, 100), "  ...%        0 B/s  ETA --:--  5/12  ");
}

TEST(ProgressLine, PercentAndItem) {
    ProgressLineInput in;
    in.total_bytes = 1000;
    in.done_bytes = 75;
    in.bytes_per_second = 1536;
    in.remaining_ms = 61000;
    in.current_item = "docs/readme.txt";
    EXPECT_EQ(format_progress_line(in, 100), "  7.5%     1.5 KB/s  ETA 01:01    docs/readme.txt");
    in.done_bytes = 2000;  // capped
    EXPECT_EQ(format_progress_line(in, 100).substr(0, 6), "100.0%");
}

TEST(ProgressLine, ItemFitsTheWidth) {
    // A 37-column head: "  ...%  " + 11 + "  ETA --:--  " + "1/2  ".
    ProgressLineInput in;
    in.total_entries = 2;
    in.done_entries = 1;
    in.current_item = "folder/a-very-long-file-name.bin";
    std::string head = format_progress_line(ProgressLineInput{0, 0, 0, std::nullopt, 2, 1, ""}, 100);
    ASSERT_EQ(display_width(head), 37u);
    // Room 3: no item at all.
    EXPECT_EQ(format_progress_line(in, 41), head);
    // Room 13: "..." and the last 10 columns.
    EXPECT_EQ(format_progress_line(in, 51), head + "...e-name.bin");
    // Korean syllables count two columns; a tail never splits one.
    in.current_item = "가나다라마바사";
    EXPECT_EQ(format_progress_line(in, 51), head + "...다라마바사");
    EXPECT_EQ(format_progress_line(in, 50), head + "...라마바사");  // 9 columns: 8 used
    EXPECT_EQ(format_progress_line(in, 52), head + "가나다라마바사");
}

TEST(TextLayout, WidthsAndPadding) {
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("한글"), 4u);
    EXPECT_EQ(display_width("\xF0\x9F\x98\x80"), 2u);  // U+1F600
    EXPECT_EQ(char_count("한글"), 2u);
    // Padding counts characters, not columns.
    EXPECT_EQ(pad_left("크기", 6), "    크기");
    EXPECT_EQ(pad_left("toolong", 3), "toolong");
    EXPECT_EQ(display_tail("abc한", 3), "c한");
    EXPECT_EQ(display_tail("abc한", 2), "한");
    EXPECT_EQ(display_tail("abc한", 1), "");
}

TEST(TextLayout, ControlCharactersShowAsQuestionMarks) {
    struct Case {
        std::string_view in;
        bool keep_lines;
        std::string_view out;
    };
    const Case cases[] = {
        {"plain 한글.txt", false, "plain 한글.txt"},
        {"evil\x1b[2J\x1b]0;title\x07.txt", false, "evil?[2J?]0;title?.txt"},
        {"fake\nrow\r\t\x7f", false, "fake?row???"},
        {"c1 \xc2\x9b" "31m \xc2\x85 \xc2\xa0", false, "c1 ?31m ? \xc2\xa0"},  // CSI, NEL; NBSP stays
        {"bad \x9b byte", false, "bad ? byte"},
        {"line one\r\nline\ttwo\n\x1b[1m\r", true, "line one\r\nline\ttwo\n?[1m?"},
    };
    for (const Case& c : cases) EXPECT_EQ(printable_text(c.in, c.keep_lines), c.out) << c.in;

    // Report lines keep their own layout; every text put into them is shown
    // as above, numbers as they are.
    EXPECT_EQ(shown_format("  [{}] {}: {} ({:.1f})\n", "io", "p\x1b[31m\n", std::string("m\x07"), 2.5),
              "  [io] p?[31m?: m? (2.5)\n");
    EXPECT_EQ(shown_vformat("{} / {}\t{}", std::string_view("a\tb"), 7u, "c"), "a?b / 7\tc");

    ProgressLineInput in;
    in.current_item = "a\x1b[Kb";
    EXPECT_EQ(format_progress_line(in, 100).substr(format_progress_line(in, 100).size() - 5), "a?[Kb");
}

}  // namespace
}  // namespace varmo::cli
