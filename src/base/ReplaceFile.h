#pragma once

#include <string>
#include <sys/types.h>

// Replaces the file at `path` with `text`, of `mode`, as one step: writes a
// new temporary file beside it ("PATH.new", created exclusively and never
// through a link someone left there; a stale one is removed first), syncs
// it and renames it over the old one. False (and errno) when it cannot;
// the old file is then untouched. Any thread; it blocks on the disk.
bool replaceFile(const std::string& path, const std::string& text, mode_t mode);
