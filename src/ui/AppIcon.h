#pragma once

#include <QIcon>

// The program's icon, compiled into the executable: the window icon of the
// application and of both of its windows.
QIcon appIcon();
