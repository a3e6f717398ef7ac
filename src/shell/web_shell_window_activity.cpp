// The native window observer over the GTK window: what the window events
// say about whether the user can see and use the window, and minimise as
// "hide the window".
#include <future>

#include "shell/web_shell_impl.h"

namespace tessaro {

bool WebShell::Impl::windowUsable() const {
  if (!window) return false;
  // In the order of the rule: not fully covered, shown, not minimised,
  // not withdrawn, holding the focus.
  return !obscured && gtk_widget_get_mapped(window) && !iconified && gtk_widget_get_visible(window) &&
         gtk_window_is_active(GTK_WINDOW(window));
}

void WebShell::Impl::refreshWindowObservers() {
  const bool visible = windowUsable();
  for (auto& [token, o] : windowObservers) {
    if (o.reported && o.visible == visible) continue;
    o.reported = true;
    o.visible = visible;
    trace({{"t", "visibility"}, {"visible", visible}});
    o.report(token, visible ? 1 : 0);
  }
}

void WebShell::Impl::minimizeToHidden() {
  if (windowObservers.empty() || !window) return;
  for (auto& [token, o] : windowObservers) {
    o.dockHidden = true;
    if (o.reported && !o.visible) continue;
    o.reported = true;
    o.visible = false;
    trace({{"t", "visibility"}, {"visible", false}});
    o.report(token, 0);
  }
  trace({{"t", "minimize-hides"}});
  gtk_widget_hide(window);
}

void WebShell::Impl::restoreFromHidden() {
  bool restore = false;
  for (auto& [token, o] : windowObservers) {
    if (o.dockHidden) restore = true;
    o.dockHidden = false;
  }
  if (!restore || !window) return;
  iconified = false;
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
}

namespace {

// The application's own image from the embedded files becomes the window's
// icon; without one the toolkit's default stays.
void setApplicationIcon(WebShell::Impl& d) {
  const EmbeddedFile* image = findEmbeddedFile(d.o.assets, "/tessaro.png");
  if (!image) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image->data.data()),
                                               image->data.size(), nullptr);
  // Closed either way, so the loader never complains when it goes.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  if (GdkPixbuf* icon = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
    gtk_window_set_icon(GTK_WINDOW(d.window), icon);
  g_object_unref(loader);
}

}  // namespace

int WebShell::startWindowActivityObserver(uint64_t token, WindowActivityReport report) {
  Impl* d = impl_.get();
  auto start = [d, token, report] {
    if (!d->window || !report) return 0;
    setApplicationIcon(*d);
    d->windowObservers[token] = Impl::WindowObserver{report};
    d->refreshWindowObservers();
    return 1;
  };
  if (d->mainQueue.onMainThread()) return start();
  auto done = std::make_shared<std::promise<int>>();
  auto result = done->get_future();
  d->mainQueue.post(ShellTask{[done, start] { done->set_value(start()); }, [done] { done->set_value(0); }});
  return result.get();
}

void WebShell::stopWindowActivityObserver(uint64_t token) {
  Impl* d = impl_.get();
  if (d->mainQueue.onMainThread() || !d->running) {
    d->windowObservers.erase(token);
    return;
  }
  d->mainQueue.post(ShellTask{[d, token] { d->windowObservers.erase(token); }, {}});
}

}  // namespace tessaro
