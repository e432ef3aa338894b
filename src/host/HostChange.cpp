/*
 * Turns the form body of a change request into a checked HostChange, or into one sentence saying
 * why it cannot. The body is split at '&' and its keys and values are percent-decoded into a map,
 * whose "what" entry picks a row of the ranges table. That row decides which further fields are
 * needed: slot and phone for a singer's change, text for a nickname, a number for a control or
 * switch. The result is built in a local copy and handed over at the end, so a refused body leaves
 * the caller's change as it was.
 */
#include "host/HostChange.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "base/Singers.h"

namespace {

// Ties a word the form's "what" may hold to its kind of change and its limits. lower and upper
// count only where needsValue is true, so the zeros of name and free are never applied as a range.
struct Range {
    const char* word;
    HostChange::What what;
    float lower, upper;
    bool needsValue;
};

// Each What has one row here; without it, its word would be refused as an unknown change. The
// limits have to agree with the sliders in the page's script, or the page would offer values that
// are cut on arrival: a volume of 50 is held to 36.
constexpr Range ranges[] = {
    {"volume", HostChange::What::volume, -12.0f, 36.0f, true},
    {"level", HostChange::What::level, 0.0f, 1.0f, true},
    {"gateOn", HostChange::What::gateOn, 0.0f, 1.0f, true},
    {"gate", HostChange::What::gate, -80.0f, -20.0f, true},
    {"reverb", HostChange::What::reverb, 0.0f, 100.0f, true},
    {"lowCut", HostChange::What::lowCut, 0.0f, 1.0f, true},
    {"stopHowl", HostChange::What::stopHowl, 0.0f, 1.0f, true},
    {"name", HostChange::What::name, 0.0f, 0.0f, false},
    {"mute", HostChange::What::mute, 0.0f, 1.0f, true},
    {"free", HostChange::What::free, 0.0f, 0.0f, false},
    {"overlay", HostChange::What::overlay, 0.0f, 1.0f, true},
    {"joinCode", HostChange::What::joinCode, 0.0f, 1.0f, true},
    {"record", HostChange::What::record, 0.0f, 1.0f, true},
};

// The value 0 to 15 of a hex digit in either case, or -1 for another character. decode() uses it
// for escapes, and parse() as its test of the phone's digits.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A form field's text: '+' a space, "%XX" its byte; false for a broken escape.
bool decode(const std::string& in, std::string& out) {
    // What out held before is dropped. After a false return it holds just the part ahead of the
    // broken escape.
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] == '%') {
            // Both digits must lie inside the text: in "a%4" the '%' is at 1 and the size is 3, so
            // 1 + 2 >= 3 refuses it before in[i + 2] is read.
            if (i + 2 >= in.size())
                return false;
            const int high = hexDigit(in[i + 1]), low = hexDigit(in[i + 2]);
            if (high < 0 || low < 0)
                return false;
            // "%2B" gives 2 * 16 + 11 = 43, a '+' that stays a plus, since decoded bytes are not
            // looked at again.
            out += static_cast<char>(high * 16 + low);
            // Steps over the two digits; the loop's own ++i then steps over the '%'.
            i += 2;
        } else {
            out += in[i];
        }
    }
    return true;
}

// The kinds whose value parse() makes exactly 0 or 1. A new switch has to be added here as well as
// to the table, or a fraction such as 0.3 would pass through as it is.
bool switchField(HostChange::What w) {
    using W = HostChange::What;
    return w == W::gateOn || w == W::lowCut || w == W::stopHowl || w == W::mute ||
           w == W::overlay || w == W::joinCode || w == W::record;
}

} // namespace

// The checks go from the form's syntax to the kind of change, then to singer, text and value, and
// the first failure ends the parse with its sentence. Fields that the chosen kind has no use for
// are ignored once decoded. error is written only on failure, so it tells something only after a
// false return.
bool HostChange::parse(const std::string& body, HostChange& change, std::string& error) {
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    // start may equal the size (an empty body, or one ending in '&'): substr still allows that and
    // gives an empty pair, which is skipped. The last round has end at the size, so start becomes
    // size + 1 and the loop ends.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        const std::string pair = body.substr(start, end - start);
        if (!pair.empty()) {
            // The split is made on the raw text, before decoding, so that an encoded "%26" or
            // "%3D" in a nickname stays text. A pair without '=' becomes a key with an empty
            // value.
            const std::size_t eq = pair.find('=');
            std::string key, value;
            if (!decode(pair.substr(0, eq), key) ||
                !decode(eq == std::string::npos ? "" : pair.substr(eq + 1), value)) {
                error = "Malformed form field.";
                return false;
            }
            // emplace() keeps the first entry and reports the second, so a repeated field is
            // refused instead of one of the two being chosen silently. Keys are compared decoded:
            // "slot" and "%73lot" are the same field.
            if (!fields.emplace(key, value).second) {
                error = "A field is given twice.";
                return false;
            }
        }
        start = end + 1;
    }
    const auto what = fields.find("what");
    const Range* range = nullptr;
    // A body without "what" matches no row and so ends as an unknown change too.
    for (const Range& r : ranges)
        if (what != fields.end() && what->second == r.word)
            range = &r;
    if (!range) {
        error = "Unknown change.";
        return false;
    }
    HostChange c;
    c.what = range->what;
    // The overlay, joinCode and record changes skip this block and keep slot -1 and phone 0.
    if (c.singers()) {
        const auto slot = fields.find("slot");
        const auto phone = fields.find("phone");
        // The slot has to be a single digit below singerCount, counted from 0. The size is tested
        // first, so that "" and "12" are refused before the character is looked at.
        if (slot == fields.end() || slot->second.size() != 1 || slot->second[0] < '0' ||
            slot->second[0] >= static_cast<char>('0' + singerCount)) {
            error = "The change names no singer.";
            return false;
        }
        c.slot = slot->second[0] - '0';
        // Sixteen hex digits are 64 bits, so strtoull cannot overflow. Testing the characters
        // first also refuses what strtoull would accept: leading spaces, a sign or an "0x" prefix.
        if (phone == fields.end() || phone->second.empty() || phone->second.size() > 16 ||
            !std::all_of(phone->second.begin(), phone->second.end(),
                         [](char ch) { return hexDigit(ch) >= 0; })) {
            error = "The change names no phone.";
            return false;
        }
        c.phone = std::strtoull(phone->second.c_str(), nullptr, 16);
        // An id of 0 means that no phone is bound (HostService::state() skips such a singer), so
        // "0000" names none.
        if (c.phone == 0) {
            error = "The change names no phone.";
            return false;
        }
    }
    if (c.what == What::name) {
        const auto text = fields.find("text");
        // The limit counts bytes after decoding. The page's field of 64 characters stays under it:
        // a UTF-16 unit takes at most 3 bytes in UTF-8, so 192 in all. An empty text is accepted.
        if (text == fields.end() || text->second.size() > 256) {
            error = "The nickname is missing or too long.";
            return false;
        }
        c.text = text->second;
    }
    if (range->needsValue) {
        const auto value = fields.find("value");
        const std::string v = value == fields.end() ? "" : value->second;
        // In the C locale's notation, whatever the program's locale is.
        double number = NAN;
        const auto [end, fault] = std::from_chars(v.data(), v.data() + v.size(), number);
        // The whole text has to be one finite number. "3.5dB" stops short of the end, " 3" fails
        // because from_chars skips no spaces, and "inf" and "nan" do parse but are not finite.
        if (v.empty() || fault != std::errc() || end != v.data() + v.size() ||
            !std::isfinite(number)) {
            error = "The change has no valid value.";
            return false;
        }
        // As a slider would: held to its range.
        c.value = std::clamp(static_cast<float>(number), range->lower, range->upper);
        // Applied after the clamp: a switch sent as 7 is held to 1 and stays 1, while 0.5 is not
        // above the half and becomes 0.
        if (switchField(c.what))
            c.value = c.value > 0.5f ? 1.0f : 0.0f;
    }
    change = c;
    return true;
}
