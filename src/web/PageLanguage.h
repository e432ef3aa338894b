#pragma once

#include <string_view>

// The language a guest's page is shown in: German or English, the
// languages it has, chosen from the browser's Accept-Language header.
struct PageLanguage {
    // "de" or "en": the one of the two the header prefers (its quality
    // values, then its order; a region such as de-AT counts as its
    // language), English when it names neither or is malformed. Empty
    // without a header: the page then goes by the browser's own list.
    static std::string_view choose(const char* acceptLanguage);
};
