#include "app/PhoneSettings.h"

#include "settings/Settings.h"

void PhoneSettings::load(ChainParams& params, std::uint64_t id) {
    for (const ChainParams::Cell& cell : ChainParams::cells)
        if (auto v = Settings::savedFloat(cell.word, id))
            (params.*cell.param).set(*v);
}

void PhoneSettings::save(ChainParams& params, std::uint64_t id, Param ChainParams::*cell,
                         float value) {
    (params.*cell).set(value);
    Settings::save(id, ChainParams::word(cell), value);
}
