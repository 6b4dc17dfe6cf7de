/*
 * Pins message texts, the exception raised from them, the right-to-left language test and some
 * enumerators to literal values, so that an edited string or a reordered enumeration fails here.
 */
#include "kelpo_Msg.h"
#include "kelpo_Struct.h"

#include <gtest/gtest.h>

using namespace kelpo;

TEST(MessageTable, TextsAreExactAndFormatted) {
    EXPECT_STREQ(kelpoMsgText(msg65149), "(no title)");
    EXPECT_STREQ(kelpoMsgText(msg65185), "Database file \"%s\" not found");
    EXPECT_STREQ(kelpoMsgText(msg65145), "Enclosure rename failed ! Error  code : %d");
    EXPECT_STREQ(kelpoMsgText(msg65215), "Thread index out of bounds !");
    EXPECT_EQ(FormatMsg(msg65144, 6000000, 5242880), "Feed size (6000000 bytes) too large. Quata size 5242880 bytes");
    EXPECT_EQ(FormatMsg(msg65136, std::string("disk full")), "Error on article delete !\r\ndisk full");
    // An id such as 12345 gives an empty string and not a null pointer; EXPECT_STREQ tells the two
    // apart.
    EXPECT_STREQ(kelpoMsgText(12345), "");
}

TEST(MessageTable, RaiseUsesTheGeneralException) {
    try {
        RaiseMsg(msg65174, 4);
        // Reached when RaiseMsg returns; without it the test would pass although nothing was
        // thrown.
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Max redirects exceeded ! Max. 4");
    }
}

TEST(RightToLeft, ExactCodesOnlyAfterTrimAndUpperCase) {
    struct Case { const char* code; bool rtl; } cases[] = {
        {"ar", true}, {"  ar ", true}, {"HE", true}, {"fa", true},
        {"ar-SA", false}, {"", false}, {"   ", false}, {"en", false}, {"arabic", false},
    };
    // The code is streamed in quotes so that blanks in a failing case can be seen.
    for (const auto& c : cases) EXPECT_EQ(IsRtlLanguage(c.code), c.rtl) << '"' << c.code << '"';
}

TEST(Enumerations, StoredOrdinalsAreStable) {
    EXPECT_EQ(cFTNoChange, 7);
    EXPECT_EQ(cRSNoChange, 2);
    EXPECT_EQ(cUpdate, 2);
    EXPECT_EQ(CgetRawData, 4);
    EXPECT_EQ(ErrUnknown, 6);
}
