/*
 * Fills in a libsoup message's status, headers and body in one call; plain sentences take the same
 * path.
 */
#include "web/WebResponse.h"

void WebResponse::set(SoupServerMessage* msg, guint status, const char* type, std::string_view body,
                      SoupMemoryUse use) {
    soup_server_message_set_status(msg, status, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    // Replacing leaves other headers, such as the early handler's "Connection: close", in place.
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    soup_server_message_set_response(msg, type, use, body.data(), body.size());
}

// The default `use` copies the sentence, so callers may pass a temporary.
void WebResponse::text(SoupServerMessage* msg, guint status, const std::string& sentence) {
    set(msg, status, "text/plain; charset=utf-8", sentence);
}
