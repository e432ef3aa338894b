#pragma once

#include <string>
#include <vector>

// A QR code of a short text (the page's address), as a square of modules.
struct QrCode {
    int size = 0;           // modules per side; 0 when the text could not be encoded
    std::vector<bool> dark; // size * size, row by row

    // Any thread. Error correction level M, so that a code on a screen
    // still scans from a few metres with some glare.
    static QrCode encode(const std::string& text);
    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
    // The code for a terminal: two rows of modules per line of text (upper
    // and lower half blocks), dark on light whatever the terminal's colours,
    // with the quiet zone of four modules around it. Lines end in '\n'.
    std::string terminalText() const;
};
