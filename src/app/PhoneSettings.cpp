/*
 * Moves voice settings between ChainParams cells and the settings store, keyed by phone id and
 * each cell's word.
 */
#include "app/PhoneSettings.h"

#include <string>
#include <vector>

#include "settings/Settings.h"

bool PhoneSettings::loadBriefly(ChainParams& params, std::uint64_t id,
                                std::chrono::microseconds wait) {
    std::vector<std::string> words;
    for (const ChainParams::Cell& cell : ChainParams::cells)
        words.emplace_back(cell.word);
    const auto values = Settings::savedFloatsBriefly(id, words, wait);
    if (!values)
        return false;
    // The words were gathered in cells order, so values[i] belongs to cells[i]; both loops must
    // walk the same table.
    for (std::size_t i = 0; i < ChainParams::cells.size(); ++i)
        if (const std::optional<float>& v = (*values)[i])
            (params.*ChainParams::cells[i].param).set(*v);
    return true;
}

void PhoneSettings::save(ChainParams& params, std::uint64_t id, Param ChainParams::*cell,
                         float value) {
    (params.*cell).set(value);
    // Stores the value as passed in, not read back from the cell.
    Settings::save(id, ChainParams::word(cell), value);
}
