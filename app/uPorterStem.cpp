/*
 * Strips English suffixes from a copy of the word through a fixed chain of steps, where a later
 * step works on what the earlier ones left. The steps share k, the last index of the current word,
 * and j, the last index of the stem in front of a matched suffix. A successful ends() sets j, and
 * the measure, the vowel test and the replacement then read it, so they belong after such a match.
 * Shortening moves k and leaves the buffer alone; run() cuts the string once at the end.
 */
#include "uPorterStem.h"

#include <cstring>

namespace {

// One word being stemmed: b[0..k] is the current word, j the end of the stem that the last matched
// suffix leaves (as in the reference implementation).
class Stemmer {
public:
    explicit Stemmer(std::string &word) : b(word), k(static_cast<long>(word.size()) - 1) {}

    // Steps 2 and 4 read b[k - 1], so they need at least two letters. An empty word gives k = -1
    // and leaves here untouched.
    void run() {
        if (k <= 1)
            return;
        step1ab();
        // step1ab can leave a single letter: "ies" becomes "i" with k = 0, and b[k - 1] would then
        // lie before the string.
        if (k > 0) {
            step1c();
            step2();
            step3();
            step4();
            step5();
        }
        // Drops the bytes behind k that the steps left in the buffer.
        b.resize(static_cast<size_t>(k + 1));
    }

private:
    // Refers to the caller's string, which must outlive the stemmer and is edited in place.
    std::string &b;
    long k;
    long j = 0;

    static bool isAeiou(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

    // Looks one letter back for a y: in "toy" it follows a vowel and is a consonant, in "sky" it
    // follows k and is a vowel.
    bool cons(long i) const {
        const char c = b[static_cast<size_t>(i)];
        if (isAeiou(c))
            return false;
        if (c == 'y')
            return i == 0 || isAeiou(b[static_cast<size_t>(i - 1)]);
        return true;
    }

    // The number of vowel-consonant sequences in b[0..j], counted up to 2 (never compared above).
    int m() const {
        int n = 0;
        long i = 0;
        // Leading consonants do not count, so they are skipped first. For "relat" the r is passed
        // over, then "el" and "at" make 2; for "tr" the end is reached here and the result is 0.
        while (true) {
            if (i > j)
                return n;
            if (!cons(i))
                break;
            ++i;
        }
        ++i;
        while (true) {
            while (true) {
                if (i > j)
                    return n;
                if (cons(i))
                    break;
                ++i;
            }
            ++i;
            if (++n == 2)
                return n;
            while (true) {
                if (i > j)
                    return n;
                if (!cons(i))
                    break;
                ++i;
            }
            ++i;
        }
    }

    bool vowelInStem() const {
        for (long i = 0; i <= j; ++i)
            if (!cons(i))
                return true;
        return false;
    }

    // True for two equal consonants ending at i, as in "hopp"; the "ee" of "agree" fails the
    // consonant test.
    bool doublec(long i) const {
        if (i < 1)
            return false;
        if (b[static_cast<size_t>(i)] != b[static_cast<size_t>(i - 1)])
            return false;
        return cons(i);
    }

    // consonant - vowel - consonant ending at i, the last not w, x or y.
    bool cvc(long i) const {
        // "hop" passes, while "box" and "snow" fail on their last letter. Fewer than three letters
        // is false, which also keeps i - 2 in range.
        if (i < 2 || !cons(i) || cons(i - 1) || !cons(i - 2))
            return false;
        const char c = b[static_cast<size_t>(i)];
        return c != 'w' && c != 'x' && c != 'y';
    }

    // Compares with the end of b[0..k], not of the buffer. A failed match leaves j as it was; a
    // match of the whole word gives j = -1, for which m() is 0 and vowelInStem() is false.
    bool ends(const char *s) {
        const long length = static_cast<long>(std::strlen(s));
        if (length > k + 1)
            return false;
        if (std::memcmp(b.data() + (k - length + 1), s, static_cast<size_t>(length)) != 0)
            return false;
        j = k - length;
        return true;
    }

    // Replaces just b[j+1..k], so it needs j from a match. "ponies" with "ies" matched has j = 2
    // and becomes "poni" with k = 3.
    void setto(const char *s) {
        const long length = static_cast<long>(std::strlen(s));
        b.replace(static_cast<size_t>(j + 1), static_cast<size_t>(k - j), s);
        k = j + length;
    }

    void r(const char *s) {
        if (m() > 0)
            setto(s);
    }

    char at(long i) const { return b[static_cast<size_t>(i)]; }

    // Plurals and -ed or -ing.
    void step1ab() {
        // "caresses" becomes "caress", "ponies" becomes "poni", "cats" becomes "cat", and "caress"
        // stays because of its double s.
        if (at(k) == 's') {
            if (ends("sses"))
                k -= 2;
            else if (ends("ies"))
                setto("i");
            else if (at(k - 1) != 's')
                --k;
        }
        // Tested before "ed" so that "feed", whose stem "f" has measure 0, stays whole instead of
        // losing its "ed". "agreed" becomes "agree".
        if (ends("eed")) {
            if (m() > 0)
                --k;
        } else if ((ends("ed") || ends("ing")) && vowelInStem()) {
            // The bare stem is repaired so that related forms meet: "conflated" gives "conflat"
            // and then "conflate", "hopping" gives "hop", "filing" gives "fil" and then "file".
            k = j;
            if (ends("at"))
                setto("ate");
            else if (ends("bl"))
                setto("ble");
            else if (ends("iz"))
                setto("ize");
            else if (doublec(k)) {
                --k;
                const char c = at(k);
                // A double l, s or z is kept by taking the step back: "falling" stays at "fall".
                if (c == 'l' || c == 's' || c == 'z')
                    ++k;
            } else {
                j = k;
                if (m() == 1 && cvc(k))
                    setto("e");
            }
        }
    }

    // A final y becomes i when the rest holds a vowel.
    void step1c() {
        if (ends("y") && vowelInStem())
            b[static_cast<size_t>(k)] = 'i';
    }

    // Double suffixes to single ones; only the suffix matched first is looked at.
    void step2() {
        // The last letter but one picks the few suffixes worth comparing. A matched suffix ends
        // the search even when r() refuses it: "rational" matches "ational" with stem "r" of
        // measure 0, so "tional" is not tried.
        switch (at(k - 1)) {
        case 'a':
            if (ends("ational")) {
                r("ate");
                break;
            }
            if (ends("tional")) {
                r("tion");
                break;
            }
            break;
        case 'c':
            if (ends("enci")) {
                r("ence");
                break;
            }
            if (ends("anci")) {
                r("ance");
                break;
            }
            break;
        case 'e':
            if (ends("izer")) {
                r("ize");
                break;
            }
            break;
        case 'l':
            if (ends("bli")) {
                r("ble");
                break;
            }
            if (ends("alli")) {
                r("al");
                break;
            }
            if (ends("entli")) {
                r("ent");
                break;
            }
            if (ends("eli")) {
                r("e");
                break;
            }
            if (ends("ousli")) {
                r("ous");
                break;
            }
            break;
        case 'o':
            // Must come before "ation", which would match the same words and leave the "iz" in the
            // stem.
            if (ends("ization")) {
                r("ize");
                break;
            }
            if (ends("ation")) {
                r("ate");
                break;
            }
            if (ends("ator")) {
                r("ate");
                break;
            }
            break;
        case 's':
            if (ends("alism")) {
                r("al");
                break;
            }
            if (ends("iveness")) {
                r("ive");
                break;
            }
            if (ends("fulness")) {
                r("ful");
                break;
            }
            if (ends("ousness")) {
                r("ous");
                break;
            }
            break;
        case 't':
            if (ends("aliti")) {
                r("al");
                break;
            }
            if (ends("iviti")) {
                r("ive");
                break;
            }
            if (ends("biliti")) {
                r("ble");
                break;
            }
            break;
        case 'g':
            if (ends("logi")) {
                r("log");
                break;
            }
            break;
        default:
            break;
        }
    }

    // -ic-, -full, -ness and the like.
    void step3() {
        // Works on the result of step2: "hopefulness" arrives as "hopeful" and leaves as "hope".
        switch (at(k)) {
        case 'e':
            if (ends("icate")) {
                r("ic");
                break;
            }
            if (ends("ative")) {
                r("");
                break;
            }
            if (ends("alize")) {
                r("al");
                break;
            }
            break;
        case 'i':
            if (ends("iciti")) {
                r("ic");
                break;
            }
            break;
        case 'l':
            if (ends("ical")) {
                r("ic");
                break;
            }
            if (ends("ful")) {
                r("");
                break;
            }
            break;
        case 's':
            if (ends("ness")) {
                r("");
                break;
            }
            break;
        default:
            break;
        }
    }

    // -ant, -ence and the rest where the stem's measure is above 1.
    void step4() {
        // Here break means that a suffix matched and j is set, so the measure is tested below;
        // return leaves the word as it is.
        switch (at(k - 1)) {
        case 'a':
            if (ends("al"))
                break;
            return;
        case 'c':
            if (ends("ance"))
                break;
            if (ends("ence"))
                break;
            return;
        case 'e':
            if (ends("er"))
                break;
            return;
        case 'i':
            if (ends("ic"))
                break;
            return;
        case 'l':
            if (ends("able"))
                break;
            if (ends("ible"))
                break;
            return;
        case 'n':
            if (ends("ant"))
                break;
            // The longest form goes first: "replacement" gives "replac", whereas "ment" would
            // leave "replace".
            if (ends("ement"))
                break;
            if (ends("ment"))
                break;
            if (ends("ent"))
                break;
            return;
        case 'o':
            // The stem must end in s or t, as in "adoption" to "adopt". The test of j protects the
            // word "ion" itself, where j is -1.
            if (ends("ion") && j >= 0 && (at(j) == 's' || at(j) == 't'))
                break;
            if (ends("ou"))
                break;
            return;
        case 's':
            if (ends("ism"))
                break;
            return;
        case 't':
            if (ends("ate"))
                break;
            if (ends("iti"))
                break;
            return;
        case 'u':
            if (ends("ous"))
                break;
            return;
        case 'v':
            if (ends("ive"))
                break;
            return;
        case 'z':
            if (ends("ize"))
                break;
            return;
        default:
            return;
        }
        if (m() > 1)
            k = j;
    }

    // A final -e, and -ll to -l, where the measure allows.
    void step5() {
        // Measures the whole word; a final e closes no vowel-consonant pair, so it does not change
        // the count. "rate" keeps its e because "rat" passes cvc(), "cease" becomes "ceas".
        j = k;
        if (at(k) == 'e') {
            const int a = m();
            if (a > 1 || (a == 1 && !cvc(k - 1)))
                --k;
        }
        // j may still point at the e just dropped, which remains in the buffer and does not alter
        // the measure. "controll" has measure 2 and becomes "control".
        if (at(k) == 'l' && doublec(k) && m() > 1)
            --k;
    }
};

} // namespace

std::string PorterStem(const std::string &word) {
    std::string result = word;
    Stemmer(result).run();
    return result;
}
