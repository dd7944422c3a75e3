// text_layout.h - counting and padding UTF-8 text for the console.
//
// Two measures exist: characters (Unicode scalar values), which the report
// templates pad by, and display width, which fits the progress line to the
// console (wide East Asian characters take two columns). fmt pads by an
// estimate of display width, so padded fields that may hold non-ASCII text
// are padded here instead.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace varmo::cli {

// Characters in the text; a byte that starts no valid UTF-8 sequence counts
// as one character.
std::size_t char_count(std::string_view text);

// Console columns: 2 for the wide ranges (Hangul Jamo and syllables, CJK,
// full-width forms, emoji), 1 for every other character, control and
// combining characters included.
std::size_t display_width(std::string_view text);
std::size_t display_width(char32_t code_point);

// The text with every character a terminal might act on shown as '?': C0
// controls, DEL and C1 controls (and bytes that start no valid UTF-8
// sequence). `keep_line_breaks` keeps '\n', '\t' and a '\r' before '\n', for
// texts such as comments that are meant to span lines. Names from archives
// pass through this before they reach text output, so a hostile name cannot
// move the cursor, rewrite the screen or fake rows.
std::string printable_text(std::string_view text, bool keep_line_breaks = false);

namespace text_layout_detail {

template <class T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <class T>
using Shown = std::conditional_t<kIsText<T>, std::string, const T&>;

template <class T>
Shown<T> shown(const T& value) {
    if constexpr (kIsText<T>)
        return printable_text(std::string_view(value));
    else
        return value;
}

}  // namespace text_layout_detail

// The one way a text-mode line is filled: the template is the program's
// own layout (its line breaks and tabs are kept) and every text put into it
// goes through printable_text, since names, paths and the core's messages
// may carry whatever an archive or the file system holds. Numbers go in as
// they are. JSON and names written to disk never pass through here.
template <class... Args>
std::string shown_format(fmt::format_string<text_layout_detail::Shown<Args>...> pattern, const Args&... args) {
    return fmt::format(pattern, text_layout_detail::shown(args)...);
}

// The same for a template chosen at run time (a translated one).
template <class... Args>
std::string shown_vformat(std::string_view pattern, const Args&... args) {
    return fmt::format(fmt::runtime(pattern), text_layout_detail::shown(args)...);
}

// The text right-aligned in `width` characters (a longer text is not cut).
std::string pad_left(std::string_view text, std::size_t width);

// The longest tail of the text, in whole characters, whose display width is
// at most `max_width`.
std::string_view display_tail(std::string_view text, std::size_t max_width);

}  // namespace varmo::cli
