#pragma once

struct LiveContext;

// Windowed mode: builds the control window and the overlay on the running
// QApplication. Main thread; call after the live start-up's other steps and
// before the event loop runs.
void startUserInterface(LiveContext& ctx);

// Windowed mode, main thread, after startUserInterface: the control window
// shows ctx.outputDescription anew.
void showOutputDescription(LiveContext& ctx);
