// The Porter stemmer against words worked out by hand from the 1980 algorithm: every rule of every
// step, the measure limits, *v*, *d and *o, the reference implementation's "bli" and "logi" rules,
// and the "y" that is a vowel after any letter but a, e, i, o and u.
#include "uPorterStem.h"

#include <gtest/gtest.h>

TEST(PorterStem, StemsWordsAsTheAlgorithmDoes) {
    const struct {
        const char *word;
        const char *stem;
    } cases[] = {
        // Short words stay.
        {"as", "as"},
        {"is", "is"},
        {"a", "a"},
        // Step 1a: sses, ies, ss, s.
        {"caresses", "caress"},
        {"ponies", "poni"},
        {"ties", "ti"},
        {"caress", "caress"},
        {"cats", "cat"},
        // Step 1b: eed needs m > 0; ed and ing need a vowel in the stem.
        {"feed", "feed"},
        {"agreed", "agre"},
        {"plastered", "plaster"},
        {"bled", "bled"},
        {"motoring", "motor"},
        {"sing", "sing"},
        // ... then at, bl, iz get an e; a double consonant loses one unless l, s or z; m = 1 and *o an e.
        {"conflated", "conflat"},
        {"troubled", "troubl"},
        {"sized", "size"},
        {"hopping", "hop"},
        {"falling", "fall"},
        {"hissing", "hiss"},
        {"fizzed", "fizz"},
        {"failing", "fail"},
        {"filing", "file"},
        {"hoping", "hope"},
        {"bowing", "bow"}, // *o excludes w, x, y
        // Step 1c.
        {"happy", "happi"},
        {"sky", "sky"},
        {"crying", "cry"},
        {"saying", "sai"},
        // Step 2, every rule; "rational": m = 0 keeps "ational" and "tional" is not tried.
        {"relational", "relat"},
        {"conditional", "condit"},
        {"rational", "ration"},
        {"valenci", "valenc"},
        {"hesitanci", "hesit"},
        {"digitizer", "digit"},
        {"conformabli", "conform"},
        {"possibli", "possibl"}, // "bli": the paper's "abli" would leave it
        {"radicalli", "radic"},
        {"differentli", "differ"},
        {"vileli", "vile"},
        {"analogousli", "analog"},
        {"vietnamization", "vietnam"},
        {"predication", "predic"},
        {"operator", "oper"},
        {"feudalism", "feudal"},
        {"decisiveness", "decis"},
        {"hopefulness", "hope"},
        {"callousness", "callous"},
        {"formaliti", "formal"},
        {"sensitiviti", "sensit"},
        {"sensibiliti", "sensibl"},
        {"ecologi", "ecolog"},
        {"ecology", "ecolog"}, // "logi"
        // Step 3.
        {"triplicate", "triplic"},
        {"formative", "form"},
        {"formalize", "formal"},
        {"electriciti", "electr"},
        {"electrical", "electr"},
        {"hopeful", "hope"},
        {"goodness", "good"},
        // Step 4 (m > 1), every suffix; ion only after s or t; the longest suffix alone decides.
        {"revival", "reviv"},
        {"allowance", "allow"},
        {"inference", "infer"},
        {"airliner", "airlin"},
        {"gyroscopic", "gyroscop"},
        {"adjustable", "adjust"},
        {"defensible", "defens"},
        {"irritant", "irrit"},
        {"replacement", "replac"},
        {"adjustment", "adjust"},
        {"dependent", "depend"},
        {"adoption", "adopt"},
        {"champion", "champion"},
        {"homologou", "homolog"},
        {"communism", "commun"},
        {"activate", "activ"},
        {"angulariti", "angular"},
        {"homologous", "homolog"},
        {"effective", "effect"},
        {"bowdlerize", "bowdler"},
        {"placement", "placement"}, // "ement" with m = 1: "ent" is not tried
        // Step 5.
        {"probate", "probat"},
        {"rate", "rate"},
        {"cease", "ceas"},
        {"controll", "control"},
        {"roll", "roll"},
        // The y after a y that follows a consonant is a vowel here (the reference: a consonant, "byy").
        {"byye", "byye"},
        {"generalizations", "gener"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PorterStem(c.word), c.stem) << c.word;
}

TEST(PorterStem, LongInputEnds) {
    std::string word = "banana" + std::string(10 * 1024 * 1024, 'e');
    const std::string stem = PorterStem(word);
    EXPECT_EQ(stem.size(), word.size() - 1); // one pass takes one final e
}
