// The Porter (1980) suffix-stripping stemmer for lower-case English words, in the form of Porter's
// reference implementation (its "bli" -> "ble" and "logi" -> "log" rules included). A "y" is a vowel
// when it is not the first letter and the letter before it is not a, e, i, o or u. Bytes other than
// ASCII letters count as consonants, so UTF-8 words pass through unharmed.
#pragma once

#include <string>

// The stem of one word; words of one or two letters come back unchanged.
std::string PorterStem(const std::string &word);
