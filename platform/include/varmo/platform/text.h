// text.h - UTF-8 text helpers of the platform layer.
//
// Text is UTF-8; path bytes that are not valid UTF-8 are shown with U+FFFD,
// so a name can always be printed or put into JSON.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace varmo::platform {

// The bytes with every invalid UTF-8 sequence (overlong forms, surrogates and
// values above U+10FFFF included) replaced by U+FFFD, one per bad byte.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// A path as display text.
std::string display_path(const std::filesystem::path& p);

}  // namespace varmo::platform
