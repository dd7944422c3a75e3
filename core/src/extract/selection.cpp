// selection.cpp - the junk rule, the selection rule and the helpers that find
// files an ALZ or EGG extractor wrote.
//
// The junk and selection tests run once per entry of every archive, so they
// compare bytes and allocate at most one lower-cased copy of the name.
#include "extract/selection.h"

#include <array>
#include <cctype>
#include <system_error>

#include "names/unicode_text.h"
#include "names/names.h"
#include "varmo/platform/text.h"

namespace varmo {
namespace {

constexpr std::string_view kMacResourceFolder = "__macosx";
constexpr std::string_view kMacResourceFolderBelowTop = "/__macosx/";
constexpr std::array<std::string_view, 4> kJunkFileNames = {"desktop.ini", "._.ds_store", ".ds_store", "thumbs.db"};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The name equals `selected` or lies below it.
bool name_is_at_or_below(std::string_view name, std::string_view selected) {
    if (!name.starts_with(selected)) return false;
    return name.size() == selected.size() || name[selected.size()] == '/';
}

}  // namespace

bool is_junk_entry(std::string_view name) {
    const std::string lower = ascii_lower(name);
    const std::string_view l = lower;
    if (l == kMacResourceFolder) return true;
    if (l.size() > kMacResourceFolder.size() && l.starts_with(kMacResourceFolder) &&
        l[kMacResourceFolder.size()] == '/')
        return true;
    if (l.find(kMacResourceFolderBelowTop) != std::string_view::npos) return true;

    const std::size_t slash = l.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? l : l.substr(slash + 1);
    for (std::string_view junk : kJunkFileNames)
        if (last == junk) return true;
    return false;
}

bool entry_is_selected(const ExtractContext& ctx, std::string_view name) {
    if (!ctx.selection) return true;
    for (const std::string& selected : *ctx.selection)
        if (name_is_at_or_below(name, selected)) return true;
    return false;
}

bool entry_passes_selection(const ExtractContext& ctx, std::string_view name) {
    if (ctx.options.skip_junk && is_junk_entry(name)) return false;
    return entry_is_selected(ctx, name);
}

std::string stored_name_normal_form(std::string_view name) {
    return normalize_entry_name(names_detail::to_nfc(name));
}

std::optional<std::filesystem::path> resolve_entry_file(const std::filesystem::path& folder, std::string_view name) {
    // Only names that stay inside the folder have a file there: a ".." piece
    // would reach past it, whatever the extractor did with the name.
    if (!split_safe_entry_path(name)) return std::nullopt;

    std::vector<std::string_view> pieces;
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        const std::string_view piece = name.substr(start, slash - start);
        // Empty and "." pieces name the folder they are in.
        if (!piece.empty() && piece != ".") pieces.push_back(piece);
        start = slash + 1;
    }

    std::filesystem::path direct = folder;
    for (std::string_view piece : pieces) direct /= std::filesystem::path(std::string(piece));

    std::error_code ec;
    if (std::filesystem::exists(direct, ec)) return direct;

    // The extractor may have stored a name in another normalisation form
    // (decomposed on some file systems): match each piece in NFC.
    std::filesystem::path current = folder;
    for (std::string_view piece : pieces) {
        std::filesystem::directory_iterator it(current, ec);
        if (ec) return direct;
        std::optional<std::filesystem::path> found;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string stored = platform::lossy_utf8(it->path().filename().native());
            if (names_detail::to_nfc(stored) == piece) {
                found = it->path();
                break;
            }
        }
        if (!found) return direct;
        current = std::move(*found);
    }
    return current;
}

}  // namespace varmo
