// known_words.h - short words of each language that hold a letter beyond
// ASCII (private).
//
// The letter model prices a word by its letters, so a short word that one
// letter sets apart weighs little against the readings of other pages:
// Italian "papà" costs more in Italian than "papů" does in Czech, because a
// stressed final vowel after "p" is rare among the dictionary's forms. Read
// in the right page such a name is a word of the language, and in the wrong
// one seldom a word of any. The words come from the same dictionaries as the
// letter model (scripts/make_letter_model writes them into a Bloom filter,
// known_words_data.inc): a word in them always reads as known, and now and
// then (about one lookup in three thousand) a word that is none does too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "names/letter_model.h"

namespace varmo::names_detail {

// Words of this many letters are looked up: two letters tell too little
// ("öl" is a word of German, "íl" one of Slovak), and longer words have
// letters enough for the model.
inline constexpr std::size_t kShortestKnownWord = 3;
inline constexpr std::size_t kLongestKnownWord = 6;

// Whether the word, given by the global letter numbers of its lower-case
// letters (letter_classes.h), is a word of the language. Only words of
// kShortestKnownWord to kLongestKnownWord letters with one beyond ASCII are
// listed.
bool is_known_word(Language language, std::span<const std::uint16_t> letters) noexcept;

}  // namespace varmo::names_detail
