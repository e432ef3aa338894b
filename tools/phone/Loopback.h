#pragma once

#include <jack/jack.h>

#include "Options.h"

// A client of the running JACK server (none is started), or nullptr.
jack_client_t* openJack(const char* name);

// Loopback mode: streams what the JACK ports in o.loopbackPorts play, paced
// by JACK (or, with a drift, by the phone's own clock), like a phone that
// hears the speakers, through the same network faults as the other sources.
// Returns the exit status.
int loopback(Options o);
