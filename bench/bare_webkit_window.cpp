// The floor of the window's launch for bench/launch_timing.sh: a bare
// WebKitGTK window of the program's size and rendering policy (software
// drawing, as the program's window) opening a small page, and nothing else
// (no program, no bound object, no calls). It is timed to the same event as
// the program's window: the first frame drawn on the screen after the page
// shows its state. The page's state is its content; a line of script at its
// end notes when the content is there and hands the time over in the
// page's title. Prints the wall-clock time in milliseconds when it asks for
// the page ("load-page"), when the load starts ("started"), when the page
// has loaded ("loaded"), when its content was there ("shown") and the first
// draw of the view from then on ("painted"), and quits; with --stay it
// stays open a second more (so that its processes can be looked at).
//
//   bare_webkit_window [--stay]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare</title>"
    "<style>body{font:14px sans-serif;background:#f2f5f9;margin:24px}</style></head>"
    "<body><h1>Bare window</h1><p>A page and nothing else.</p><button>Connect</button>"
    "<script>document.title = 'shown ' + Date.now();</script></body></html>";

struct Run {
  bool stay = false;
  bool loaded = false;
  long long shown = 0;  // 0 until the page has told it
  bool painted = false;
  std::vector<long long> draws;
};

gboolean quitLoop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

long long nowMs() { return static_cast<long long>(g_get_real_time() / 1000); }

// Done once the page has loaded and a draw at or after its content came (the
// draw may come before the title that tells when the content was there).
void finishWhenPainted(Run& run) {
  if (run.painted || !run.loaded || run.shown == 0) return;
  for (long long at : run.draws) {
    if (at < run.shown) continue;
    run.painted = true;
    std::printf("painted %lld\n", at);
    std::fflush(stdout);
    g_timeout_add(run.stay ? 1000 : 0, quitLoop, nullptr);
    return;
  }
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (event == WEBKIT_LOAD_STARTED) std::printf("started %lld\n", nowMs());
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("loaded %lld\n", nowMs());
  std::fflush(stdout);
  run.loaded = true;
  finishWhenPainted(run);
}

void onTitle(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  const char* title = webkit_web_view_get_title(view);
  if (run.shown != 0 || !title || std::strncmp(title, "shown ", 6) != 0) return;
  run.shown = std::atoll(title + 6);
  std::printf("shown %lld\n", run.shown);
  finishWhenPainted(run);
}

gboolean onDrawn(GtkWidget*, cairo_t*, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (!run.painted) run.draws.push_back(nowMs());
  finishWhenPainted(run);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  // Static: the signal handlers hold its address.
  static Run run;
  run.stay = argc > 1 && std::strcmp(argv[1], "--stay") == 0;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open a display\n");
    return 1;
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_settings(settings));
  g_object_unref(settings);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), &run);
  g_signal_connect(view, "notify::title", G_CALLBACK(onTitle), &run);
  g_signal_connect_after(view, "draw", G_CALLBACK(onDrawn), &run);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1040, 720);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  std::printf("load-page %lld\n", nowMs());
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
