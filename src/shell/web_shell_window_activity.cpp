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

int WebShell::startWindowActivityObserver(uint64_t token, WindowActivityReport report) {
  Impl* d = impl_.get();
  auto start = [d, token, report] {
    if (!d->window || !report) return 0;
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
