// own_files.cpp - see own_files.h.
#include "create/own_files.h"

#include <system_error>

#include "varmo/platform/owned_temp.h"

namespace varmo {

namespace fs = std::filesystem;

bool may_be_proof(const fs::path& path) {
    const std::string name = path.filename().native();
    return name == platform::kOwnedProofName || platform::is_owned_proof_name(name);
}

std::optional<fs::path> proven_temporary(const fs::path& proof) {
    const std::string name = proof.filename().native();
    const bool of_folder = name == platform::kOwnedProofName;
    if (!of_folder && !platform::is_owned_proof_name(name)) return std::nullopt;
    const fs::path thing = of_folder ? proof.parent_path()
                                     : proof.parent_path() /
                                           name.substr(0, name.size() - platform::kOwnedProofSuffix.size());
    // A file's proof beside a folder, or a folder's inside a file, proves
    // nothing.
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(thing, ec);
    if (ec || (of_folder ? !fs::is_directory(status) : !fs::is_regular_file(status))) return std::nullopt;
    if (!platform::is_owned_temp(thing)) return std::nullopt;
    return thing;
}

}  // namespace varmo
