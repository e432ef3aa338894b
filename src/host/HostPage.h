#pragma once

#include <string_view>

// The host page, compiled in: its document and its script (our own, no
// library), for a phone's browser as it comes (Chrome, Safari).
namespace HostPage {
extern const std::string_view document; // text/html
extern const std::string_view script;   // text/javascript
} // namespace HostPage
