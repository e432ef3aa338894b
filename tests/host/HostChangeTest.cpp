// The host page's changes as its form bodies say them.

#include <gtest/gtest.h>

#include <clocale>

#include "host/HostChange.h"

namespace {

using W = HostChange::What;

// Feeds form bodies to HostChange::parse and compares the result, field by field, with a table of
// accepted and refused ones. The table runs under a locale with a decimal comma, and a name that
// is too long is tried on its own at the end. Each refusal in the table must also come with an
// error text.
TEST(HostChange, ParsesWhatThePageSendsAndRefusesTheRest) {
    // The defaults let a refused row give only its body and false.
    struct Case {
        const char* body;
        bool ok;
        W what = W::volume;
        std::int64_t slot = -1;
        std::uint64_t phone = 0;
        float value = 0.0f;
        const char* text = "";
    };
    // Numbers out of range are treated in two ways: a value is held to its limits (volume 99
    // becomes 36), while a slot outside 0 to 5 refuses the body. The phone is hex and not 0; 17
    // digits are more than 64 bits hold. Fields may come in any order, but a repeated one is
    // refused.
    const Case cases[] = {
        {"what=volume&slot=2&phone=1f2e&value=3.5", true, W::volume, 2, 0x1f2e, 3.5f, ""},
        {"value=-80&phone=A&slot=0&what=gate", true, W::gate, 0, 0xa, -80.0f, ""},
        // Held to the slider's range, as the control window's is.
        {"what=volume&slot=1&phone=1&value=99", true, W::volume, 1, 1, 36.0f, ""},
        {"what=reverb&slot=1&phone=1&value=-1", true, W::reverb, 1, 1, 0.0f, ""},
        {"what=lowCut&slot=5&phone=ff&value=0.9", true, W::lowCut, 5, 0xff, 1.0f, ""},
        {"what=mute&slot=3&phone=7&value=0", true, W::mute, 3, 7, 0.0f, ""},
        {"what=free&slot=4&phone=7", true, W::free, 4, 7, 0.0f, ""},
        {"what=name&slot=0&phone=9&text=Ann+%26+B%C3%A9a", true, W::name, 0, 9, 0.0f,
         "Ann & B\xc3\xa9"
         "a"},
        {"what=overlay&value=1", true, W::overlay, -1, 0, 1.0f, ""},
        {"what=joinCode&value=0", true, W::joinCode, -1, 0, 0.0f, ""},
        {"what=record&value=0", true, W::record, -1, 0, 0.0f, ""},
        {"", false},
        {"what=bass&slot=0&phone=1&value=1", false},
        {"what=volume&slot=6&phone=1&value=1", false},
        {"what=volume&slot=-1&phone=1&value=1", false},
        {"what=volume&slot=0&phone=0&value=1", false},
        {"what=volume&slot=0&phone=12345678901234567&value=1", false},
        {"what=volume&slot=0&phone=xyz&value=1", false},
        {"what=volume&slot=0&phone=1", false},
        {"what=volume&slot=0&phone=1&value=nan", false},
        {"what=volume&slot=0&phone=1&value=inf", false},
        {"what=volume&slot=0&phone=1&value=3dB", false},
        {"what=volume&slot=0&phone=1&value=3&value=4", false},
        {"what=name&slot=0&phone=1&text=%zz", false},
        {"what=name&slot=0&phone=1", false},
        {"what=overlay", false},
    };
    // Numbers in the page's notation, whatever the program's locale.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // New for each row, so no field is left over from the row before.
        HostChange change;
        std::string error;
        ASSERT_EQ(HostChange::parse(c.body, change, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(change.what, c.what);
        // Overlay, join code and record concern no single singer, so slot and phone are compared
        // only for changes that do.
        if (change.singers()) {
            EXPECT_EQ(change.slot, c.slot);
            EXPECT_EQ(change.phone, c.phone);
        }
        // Exact comparison works because the expected values, such as 3.5 and -80, have exact
        // float forms.
        EXPECT_EQ(change.value, c.value);
        EXPECT_EQ(change.text, c.text);
    }
    // The locale belongs to the whole process, so it is set back for what runs next.
    std::setlocale(LC_NUMERIC, "C");
    std::string big(300, 'a');
    HostChange change;
    std::string error;
    // Apart from its 300 letters this body is like the accepted name row, so the length is what
    // refuses it.
    EXPECT_FALSE(HostChange::parse("what=name&slot=0&phone=1&text=" + big, change, error));
}

} // namespace
