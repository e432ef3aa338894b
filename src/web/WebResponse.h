#pragma once

#include <string>
#include <string_view>

#include <libsoup/soup.h>

// The server's answer to a request: its status, the headers every answer
// carries (not to be cached, its type not to be guessed) and its body.
// Web thread.
struct WebResponse {
    // `body` is copied, unless `use` is SOUP_MEMORY_STATIC (it outlives the
    // answer: the compiled-in page).
    static void set(SoupServerMessage* msg, guint status, const char* type, std::string_view body,
                    SoupMemoryUse use = SOUP_MEMORY_COPY);
    // A sentence in plain text.
    static void text(SoupServerMessage* msg, guint status, const std::string& sentence);
};
