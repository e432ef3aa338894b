#include "live/PhoneSettings.h"

#include <string>
#include <vector>

#include "settings/Settings.h"

bool PhoneSettings::loadNow(ChainParams& params, std::uint64_t id) {
    // Asked first: a load that ends between the two reads still counts as
    // not loaded, and the caller tries again.
    const bool loaded = Settings::loaded();
    std::vector<std::string> words;
    for (const ChainParams::Cell& cell : ChainParams::cells)
        words.emplace_back(cell.word);
    const auto values = Settings::savedFloatsNow(id, words);
    if (!values)
        return false;
    for (std::size_t i = 0; i < ChainParams::cells.size(); ++i)
        if (const std::optional<float>& v = (*values)[i])
            (params.*ChainParams::cells[i].param).set(*v);
    return loaded;
}

void PhoneSettings::save(ChainParams& params, std::uint64_t id, Param ChainParams::*cell,
                         float value) {
    (params.*cell).set(value);
    Settings::save(id, ChainParams::word(cell), value);
}
