// isal_errors.h - the words for ISA-L's inflate failures, shared by every
// DEFLATE stream decoder built on it.
#pragma once

#include <isa-l/igzip_lib.h>

#include <string_view>

namespace varmo {

inline std::string_view isal_error_text(int rc) noexcept {
    switch (rc) {
        case ISAL_INVALID_BLOCK: return "invalid block";
        case ISAL_INVALID_SYMBOL: return "invalid code";
        case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
        case ISAL_INVALID_WRAPPER: return "invalid header";
        case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
        case ISAL_INCORRECT_CHECKSUM: return "incorrect check value";
        default: return "data error";
    }
}

}  // namespace varmo
