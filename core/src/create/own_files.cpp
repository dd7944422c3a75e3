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
    // The proof names its file inside (a long name's proof is shortened),
    // so it is asked itself rather than the file its name suggests.
    return platform::is_owned_proof_name(path.filename().native()) && platform::is_owned_proof(path);
}

}  // namespace varmo
