#pragma once

#include <QString>

// Spells bytes with the PGP word list, joined by single blanks: a byte at an even position
// (counted from 0) takes its two-syllable word, one at an odd position its three-syllable word,
// so a swapped or dropped byte shows when the words are read out.
QString pgpWords(const unsigned char *bytes, int count);
