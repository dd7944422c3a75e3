// driver.cpp - the entry names of archives as a ZIP listing decodes them,
// without the archives: each line of stdin is "stem<TAB>hex name<TAB>hex
// name...", each line of stdout "stem<TAB>encoding<TAB>name<TAB>name...".
// Built by build.sh from the names sources of any commit, so that a sweep of
// tens of thousands of name sets compares builds in seconds.
#include <iostream>
#include <string>
#include <vector>

#include "names/codepage.h"
#include "varmo/archive_format.h"

namespace {

std::string unhex(const std::string& h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<std::string> fields;
        for (std::size_t start = 0;;) {
            const std::size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        std::vector<std::string> raw;
        for (std::size_t i = 1; i < fields.size(); ++i) raw.push_back(unhex(fields[i]));
        std::vector<varmo::RawEntryName> entries;
        for (const std::string& r : raw) entries.push_back(varmo::RawEntryName{r, false, std::nullopt});
        const varmo::DecodedArchiveNames decoded = varmo::decode_archive_names(entries, "", varmo::OpenOptions{});
        std::cout << fields[0] << '\t' << decoded.encoding;
        for (const std::string& n : decoded.names) std::cout << '\t' << n;
        std::cout << '\n';
    }
}
