#pragma once

#include <string_view>

// The page for phones without the app, compiled into the program: its HTML,
// style sheet, script and audio worklet. Nothing is loaded from elsewhere.
struct WebPage {
    std::string_view path;   // "/", "/page.css", "/page.js", "/capture.js"
    const char* contentType; // with its charset
    std::string_view body;   // lives as long as the program

    // Any thread. The file served at `path`, or null for any other path.
    static const WebPage* find(std::string_view path);
    // Any thread. The page at "/" for `language` ("de", "en"; empty: none
    // was asked for, the page goes by the browser's own language list).
    // Lives as long as the program.
    static std::string_view home(std::string_view language);
};
