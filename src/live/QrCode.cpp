/*
 * Wraps libqrencode: encode copies the library's symbol into a plain grid of modules, which
 * terminalText draws with half-block characters.
 */
#include "live/QrCode.h"

#include <qrencode.h>

QrCode QrCode::encode(const std::string& text) {
    QrCode code;
    QRcode* q = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
    if (!q)
        return code;
    code.size = q->width;
    code.dark.resize(static_cast<std::size_t>(q->width * q->width));
    // Bit 0 of each library byte is the dark flag; the other bits tell the module's role.
    for (std::size_t i = 0; i < code.dark.size(); ++i)
        code.dark[i] = (q->data[i] & 1) != 0;
    QRcode_free(q);
    return code;
}

std::string QrCode::terminalText() const {
    constexpr int quiet = 4;
    const auto darkAt = [this](int x, int y) {
        return x >= 0 && y >= 0 && x < size && y < size && at(x, y);
    };
    std::string out;
    // Black on white (SGR 30;47) so that the code reads the right way round
    // on a dark terminal too.
    for (int y = -quiet; y < size + quiet; y += 2) {
        out += "\x1b[30;47m";
        for (int x = -quiet; x < size + quiet; ++x) {
            // With 21 modules, the pair at y = 20 takes its lower row from outside the square,
            // which darkAt reports as light.
            const bool top = darkAt(x, y), bottom = darkAt(x, y + 1);
            out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        out += "\x1b[0m\n";
    }
    return out;
}
