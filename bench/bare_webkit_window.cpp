// The floor of the window's launch for bench/launch_timing.sh: a bare
// WebKitGTK window of the program's size and rendering policy (software
// drawing, as the program's window) opening a small page, and nothing else
// (no program, no bound object, no calls). Prints the wall-clock time in
// milliseconds when it asks for the page ("load-page"), when the load
// starts ("started") and when the page has loaded ("loaded"), and quits;
// with --stay it stays open a second more (so that its processes can be
// looked at).
//
//   bare_webkit_window [--stay]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare</title>"
    "<style>body{font:14px sans-serif;background:#f2f5f9;margin:24px}</style></head>"
    "<body><h1>Bare window</h1><p>A page and nothing else.</p><button>Connect</button></body></html>";

gboolean quitLoop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

long long nowMs() { return static_cast<long long>(g_get_real_time() / 1000); }

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer stay) {
  if (event == WEBKIT_LOAD_STARTED) std::printf("started %lld\n", nowMs());
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("loaded %lld\n", nowMs());
  std::fflush(stdout);
  g_timeout_add(stay ? 1000 : 0, quitLoop, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // Static: the signal handler gets its address as the flag.
  static bool stay = false;
  stay = argc > 1 && std::strcmp(argv[1], "--stay") == 0;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open a display\n");
    return 1;
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_settings(settings));
  g_object_unref(settings);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), stay ? &stay : nullptr);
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
