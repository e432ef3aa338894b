#include "ui/Shell.h"

void startUserInterface(LiveContext&) {}
