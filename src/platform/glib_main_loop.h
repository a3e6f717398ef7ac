// Ending a GLib main loop that runs on a thread of its own.
#pragma once

#include <glib.h>

namespace tessaro {

// Asks `loop`, which runs in `context` on another thread, to quit. An idle
// source on its context does it, so the request holds even when the loop
// has not started running yet (g_main_loop_quit alone would be lost then).
inline void quitMainLoopSoon(GMainLoop* loop, GMainContext* context) {
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_source_attach(quit, context);
  g_source_unref(quit);
}

}  // namespace tessaro
