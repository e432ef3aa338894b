/*
 * Walks the header's comma-separated items once, keeping the known language with the highest
 * quality so far. Each item is trimmed, split at its first semicolon into a language and a
 * quality, and skipped if the quality can't be read. Quality is held in whole thousandths, so
 * comparisons are exact.
 */
#include "web/PageLanguage.h"

#include <array>
#include <cctype>
#include <string>

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A quality value "0", "1", "0.5", "1.000" as thousandths; -1 when it is
// none.
int quality(std::string_view q) {
    if (q.empty() || (q[0] != '0' && q[0] != '1'))
        return -1;
    int value = (q[0] - '0') * 1000;
    if (q.size() == 1)
        return value;
    if (q[1] != '.' || q.size() > 5)
        return -1;
    int scale = 100;
    for (const char c : q.substr(2)) {
        if (c < '0' || c > '9')
            return -1;
        // Each decimal is worth a tenth of the one before: 0.85 gives 800 + 50 = 850. The size
        // limit above allows three decimals.
        value += (c - '0') * scale;
        scale /= 10;
    }
    return value > 1000 ? -1 : value;
}

bool sameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // Only a is lowered, so b must already be lower case, as the known languages are.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i])
            return false;
    return true;
}

} // namespace

std::string_view PageLanguage::choose(const char* acceptLanguage) {
    if (!acceptLanguage)
        return {};
    static constexpr std::array<std::string_view, 2> known{"de", "en"};
    std::string_view best = "en";
    int bestQuality = 0; // a language must be wanted (above 0) to win
    std::string_view rest = acceptLanguage;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view item = trimmed(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        int q = 1000;
        if (const std::size_t semi = item.find(';'); semi != std::string_view::npos) {
            std::string_view params = trimmed(item.substr(semi + 1));
            item = trimmed(item.substr(0, semi));
            if (params.size() < 2 || (params[0] != 'q' && params[0] != 'Q') || params[1] != '=')
                continue;
            q = quality(trimmed(params.substr(2)));
            if (q < 0)
                continue;
        }
        const std::string_view primary = item.substr(0, item.find('-'));
        // The strict comparison lets the earlier of two equal items win and keeps out q=0. For fr,
        // en;q=0.8, de;q=0.9: fr matches neither, en sets 800, then de wins with 900.
        for (const std::string_view language : known)
            if (sameWord(primary, language) && q > bestQuality) {
                best = language;
                bestQuality = q;
            }
    }
    return best;
}
