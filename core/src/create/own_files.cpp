// own_files.cpp - see own_files.h.
#include "create/own_files.h"

#include <string>

#include "varmo/platform/owned_temp.h"

namespace varmo {

namespace fs = std::filesystem;

bool may_be_proof(const fs::path& path) {
    const std::string name = path.filename().native();
    return name == platform::kOwnedProofName || platform::is_owned_proof_name(name);
}

bool is_folder_proof_name(const fs::path& path) { return path.filename().native() == platform::kOwnedProofName; }

bool is_own_temporary(const fs::path& path) { return platform::is_owned_temp(path); }

bool is_own_file_proof(const fs::path& path) {
    // A file's proof is named after it: it proves when its file does.
    const std::string name = path.filename().native();
    if (!platform::is_owned_proof_name(name)) return false;
    const fs::path thing = path.parent_path() / name.substr(0, name.size() - platform::kOwnedProofSuffix.size());
    return platform::is_owned_temp(thing);
}

}  // namespace varmo
