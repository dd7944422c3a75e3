// Unit tests of the bilingual texts run in English whatever the machine's
// locale: the language is chosen at the first text, after this has run.
#include <cstdlib>

namespace {

const bool kEnglishForTests = [] {
    setenv("VARMO_LANG", "en", 1);
    return true;
}();

}  // namespace
