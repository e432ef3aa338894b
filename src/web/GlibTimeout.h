#pragma once

#include <glib.h>

// One GLib timeout on a main context that runs its callback once: started
// (again) on that context's thread, removed by stop or by its destruction
// when still waiting. The thread of its context only.
class GlibTimeout {
  public:
    using Fire = void (*)(void* user);

    GlibTimeout() = default;
    ~GlibTimeout() { stop(); }
    GlibTimeout(const GlibTimeout&) = delete;
    GlibTimeout& operator=(const GlibTimeout&) = delete;

    // `fire(user)` in `ms` on `context`, in place of the one still waiting.
    // When it runs the timeout is no longer waiting, so `fire` may destroy
    // it (and its owner).
    void start(GMainContext* context, guint ms, Fire fire, void* user);
    // Removes the timeout if it is still waiting; nothing otherwise.
    void stop();

  private:
    static gboolean dispatch(gpointer self);

    GSource* source = nullptr; // a reference while waiting
    Fire fire = nullptr;
    void* user = nullptr;
};
