#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The pretty-name of a singer's own output port: the phone's nickname, or
// "Singer N (phone ID)" (N = slot + 1, the ID in lowercase hexadecimal) when
// it has none, or "Singer N" while no phone is bound. Any thread.
std::string singerPortName(std::int64_t slot, std::uint64_t id,
                           const std::optional<std::string>& nickname);
