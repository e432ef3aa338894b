/*
 * Encodes one fixed URL and checks the symbol's size, four of its modules and its printed height.
 */
#include <gtest/gtest.h>

#include "live/QrCode.h"

namespace {

TEST(QrCode, EncodesTheAddressWithAQuietZoneForTheTerminal) {
    const QrCode code = QrCode::encode("https://192.168.1.20:50506/");
    ASSERT_EQ(code.size, 29); // 27 bytes at level M: version 3
    // The three finder patterns' corners.
    EXPECT_TRUE(code.at(0, 0) && code.at(code.size - 1, 0) && code.at(0, code.size - 1));
    EXPECT_FALSE(code.at(7, 7));
    const std::string text = code.terminalText();
    std::size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    // Each text line holds two module rows, rounded up: 29 + 8 quiet rows give 19.
    EXPECT_EQ(lines, static_cast<std::size_t>((code.size + 8 + 1) / 2));
}

} // namespace
