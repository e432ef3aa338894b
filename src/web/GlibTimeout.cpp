#include "web/GlibTimeout.h"

void GlibTimeout::start(GMainContext* context, guint ms, Fire callback, void* data) {
    stop();
    fire = callback;
    user = data;
    source = g_timeout_source_new(ms);
    g_source_set_callback(source, dispatch, this, nullptr);
    g_source_attach(source, context);
}

void GlibTimeout::stop() {
    if (!source)
        return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

gboolean GlibTimeout::dispatch(gpointer self) {
    auto* timeout = static_cast<GlibTimeout*>(self);
    // The context holds the source while it runs it; after the call the
    // timeout may be gone.
    g_source_unref(timeout->source);
    timeout->source = nullptr;
    timeout->fire(timeout->user);
    return G_SOURCE_REMOVE;
}
