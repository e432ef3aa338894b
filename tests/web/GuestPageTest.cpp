// The guest page's small parsers: the language it is shown in, from the
// browser's Accept-Language, and the wishes its channel may carry.

#include <gtest/gtest.h>

#include <string>

#include "web/GuestWish.h"
#include "web/PageLanguage.h"
#include "web/WebPage.h"

namespace {

TEST(PageLanguageTest, PrefersWhatTheBrowserPrefersOfGermanAndEnglish) {
    struct Case {
        const char* header;
        const char* language;
    };
    // Quality decides, not place in the list, and other languages are passed over. In
    // "fr-FR,fr;q=0.9,de;q=0.8,en;q=0.7" both French entries rank higher but drop out, then 0.8
    // beats 0.7 and German wins. A quality of 1.5 or "abc" does not count for German, which leaves
    // the English fallback.
    const Case cases[] = {
        {"de", "de"},
        {"de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7", "de"},
        {"DE-at", "de"},
        {"en-US,en;q=0.9,de;q=0.8", "en"},
        {"fr-FR,fr;q=0.9,de;q=0.8,en;q=0.7", "de"}, // the better of the two it has
        {"fr, en;q=0.5, de;q=0.6", "de"},
        {"de;q=0.5, en", "en"},
        {"de;q=0.5,en;q=0.5", "de"}, // a tie: the first
        {"fr-FR,fr", "en"},          // neither: English
        {"*", "en"},
        {"de;q=0", "en"}, // not wanted at all
        {"de;q=1.5", "en"},
        {"de;q=abc", "en"},
        {"de;level=1", "en"}, // no quality, a parameter it does not know
        {"deu", "en"},
        {"", "en"},
        {" , ;;, de ; q=0.9 ", "de"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PageLanguage::choose(c.header), c.language) << c.header;
    // A null header is told apart from an empty one: it gives "", the value with which home()
    // leaves the choice open, while an empty header gives "en".
    EXPECT_EQ(PageLanguage::choose(nullptr), "");
}

TEST(PageLanguageTest, PageTellsItsLanguageOrLeavesTheChoiceToTheBrowser) {
    const std::string english(WebPage::home("en"));
    const std::string german(WebPage::home("de"));
    const std::string unchosen(WebPage::home(""));
    EXPECT_NE(english.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(german.find("<html lang=\"de\">"), std::string::npos);
    // The tag names English even here, and only the extra attribute marks the choice as open. The
    // two strings above end the tag right after the language, so they would not match it.
    EXPECT_NE(unchosen.find("<html lang=\"en\" data-auto-language>"), std::string::npos);
    EXPECT_EQ(english, WebPage::find("/")->body);
}

TEST(GuestWishTest, OnlyMuteAndAWholePercentOfEcho) {
    struct Case {
        const char* text;
        bool wish;
        GuestWish::Kind kind;
        float value;
    };
    using K = GuestWish::Kind;
    // In refused rows kind and value are fillers that no check reads.
    const Case cases[] = {
        {"mute 1", true, K::mute, 1.0f},     {"mute 0", true, K::mute, 0.0f},
        {"echo 0", true, K::echo, 0.0f},     {"echo 35", true, K::echo, 35.0f},
        {"echo 100", true, K::echo, 100.0f}, {"mute 2", false, K::mute, 0.0f},
        {"mute 1 2", false, K::mute, 0.0f},  {"mute", false, K::mute, 0.0f},
        {"Mute 1", false, K::mute, 0.0f},    {"echo 101", false, K::mute, 0.0f},
        {"echo -1", false, K::mute, 0.0f},   {"echo 5.5", false, K::mute, 0.0f},
        {"echo 050", false, K::mute, 0.0f},  {"echo +5", false, K::mute, 0.0f},
        {"echo ", false, K::mute, 0.0f},     {"echo 1000", false, K::mute, 0.0f},
        {"echo 20 ", false, K::mute, 0.0f},  {"{\"singer\":2,\"mute\":true}", false, K::mute, 0.0f},
        {"", false, K::mute, 0.0f},
    };
    for (const Case& c : cases) {
        const std::optional<GuestWish> w = GuestWish::parse(c.text);
        ASSERT_EQ(w.has_value(), c.wish) << c.text;
        if (w) {
            EXPECT_EQ(w->kind, c.kind) << c.text;
            // An echo stays in percent, so "echo 35" gives 35, not 0.35. Whole numbers this small
            // are exact in a float.
            EXPECT_EQ(w->value, c.value) << c.text;
        }
    }
}

} // namespace
