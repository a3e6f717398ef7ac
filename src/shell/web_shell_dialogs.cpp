// Message and file dialogs of the shell, modal over the window. They are
// shown without a nested main loop (the answer arrives through "response"),
// so the page's events and replies keep flowing, in order, while one is open.
#include <algorithm>
#include <future>

#include "shell/web_shell_impl.h"

namespace tessaro {

namespace {

// The switch covers the four enumerators, so the return after it is reached only by a value
// outside them, which is shown as plain information.
GtkMessageType messageType(MessageDialogType type) {
  switch (type) {
    case MessageDialogType::Info: return GTK_MESSAGE_INFO;
    case MessageDialogType::Warning: return GTK_MESSAGE_WARNING;
    case MessageDialogType::Error: return GTK_MESSAGE_ERROR;
    case MessageDialogType::Question: return GTK_MESSAGE_QUESTION;
  }
  return GTK_MESSAGE_INFO;
}

// The answer a waiting caller gets in place of the user's when the shell is no longer running, or
// stops while the dialog is open.
const Error ErrShellStopped = Error::Sentinel("the window has closed");

// Allocated once per shown dialog and deleted by its response handler. The entry is shared with
// openDialogs, so it stays valid for the handler even after closeOpenDialogs has emptied that
// list.
struct ResponseContext {
  WebShell::Impl* shell;
  std::shared_ptr<WebShell::Impl::OpenDialog> entry;
  std::vector<std::string> buttons;
};

// Takes the entry out of the open list; false when the shell already
// answered it while stopping.
bool takeOpen(ResponseContext* rc) {
  auto& list = rc->shell->openDialogs;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == rc->entry) {
      list.erase(it);
      return true;
    }
  }
  return false;
}

// Runs on the main thread when a button is pressed or the dialog is closed, and passes the chosen
// label to the entry's callback.
void onMessageResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* rc = static_cast<ResponseContext*>(data);
  std::string answer;
  // Response ids are the button indices set in showMessageDialog, while GTK's own ids are
  // negative. With buttons "Yes" and "No", response 1 gives "No"; closing the window gives a
  // negative id and leaves the answer empty.
  if (response >= 0 && static_cast<size_t>(response) < rc->buttons.size()) answer = rc->buttons[response];
  // Leaving the list comes before the callback, so closeOpenDialogs cannot answer the same entry
  // again. A second answer would set an already satisfied promise, which throws.
  bool open = takeOpen(rc);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (open) rc->entry->done(answer);
  delete rc;
}

void onFileResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* rc = static_cast<ResponseContext*>(data);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    // GTK returns a newly allocated string, or null when there is no local file name; null leaves
    // the path empty, the same answer as a cancel.
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name) path = name;
    g_free(name);
  }
  bool open = takeOpen(rc);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (open) rc->entry->done(path);
  delete rc;
}

// A file chooser sizes itself from its font (some 1100 by 820 pixels here),
// whatever the screen: on a screen 800 pixels tall its buttons would lie
// below the edge. Once it has taken that size (as it is mapped), it is
// brought within the work area of its screen, centred over its window where
// that fits; its file list scrolls inside.
void fitOnScreen(GtkWidget* widget, gpointer) {
  GtkWindow* dialog = GTK_WINDOW(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GtkWindow* parent = gtk_window_get_transient_for(dialog);
  // The parent's monitor decides, so the chooser opens on the screen the user is working on; the
  // dialog's own window serves only when there is no parent.
  GdkWindow* over = parent ? gtk_widget_get_window(GTK_WIDGET(parent)) : gtk_widget_get_window(widget);
  GdkMonitor* monitor = over ? gdk_display_get_monitor_at_window(display, over) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // Some room for the window manager's frame around it.
  const int maxWidth = area.width * 9 / 10, maxHeight = area.height * 9 / 10;
  int width = 0, height = 0;
  gtk_window_get_size(dialog, &width, &height);
  // Sizes are only ever reduced. In a work area of 1280 by 770 the limits are 1152 and 693, so a
  // chooser of 1100 by 820 becomes 1100 by 693.
  width = std::min(width, maxWidth);
  height = std::min(height, maxHeight);
  gtk_window_resize(dialog, width, height);
  int x = area.x + (area.width - width) / 2, y = area.y + (area.height - height) / 2;
  if (parent) {
    int px = 0, py = 0, pw = 0, ph = 0;
    gtk_window_get_position(parent, &px, &py);
    gtk_window_get_size(parent, &pw, &ph);
    x = px + (pw - width) / 2;
    y = py + (ph - height) / 2;
  }
  // The size is at most nine tenths of the work area, so the upper bound never falls below the
  // lower one, as std::clamp requires. With an area from 0 to 1280 and a width of 1100, a parent
  // at 600 that is 400 wide gives 250, which is clamped to 180.
  x = std::clamp(x, area.x, area.x + area.width - width);
  y = std::clamp(y, area.y, area.y + area.height - height);
  gtk_window_move(dialog, x, y);
}

void addFilters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.displayName.c_str());
    size_t start = 0;
    // For "*.json;*.yaml" the first round takes characters 0 to 5 and moves start to 7; the second
    // finds no separator, takes the rest and sets start to 14, past the length of 13, which ends
    // the loop.
    while (start <= f.pattern.size()) {
      size_t end = f.pattern.find(';', start);
      if (end == std::string::npos) end = f.pattern.size();
      std::string pattern = f.pattern.substr(start, end - start);
      // Empty pieces, as from a doubled or trailing ";", add no pattern.
      if (!pattern.empty()) gtk_file_filter_add_pattern(filter, pattern.c_str());
      start = end + 1;
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

}  // namespace

// Returns as soon as the dialog is shown; the answer reaches `done` later, through
// onMessageResponse or closeOpenDialogs.
void WebShell::Impl::showMessageDialog(MessageDialogType type, const std::string& title, const std::string& message,
                                       const std::vector<std::string>& buttons, DialogDone done) {
  // The text goes through "%s" because this parameter is a printf format: a percent sign in the
  // message would otherwise be read as a conversion.
  GtkWidget* dialog = gtk_message_dialog_new(window ? GTK_WINDOW(window) : nullptr,
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL |
                                                                         GTK_DIALOG_DESTROY_WITH_PARENT),
                                             messageType(type), GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  for (size_t i = 0; i < buttons.size(); ++i) {
    // The index serves as the response id, which onMessageResponse uses to look the label up
    // again.
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
  }
  auto entry = std::make_shared<OpenDialog>(OpenDialog{G_OBJECT(dialog), std::move(done)});
  openDialogs.push_back(entry);
  // The labels are copied, since the caller's vector need not outlive this call while the dialog
  // stays open.
  auto* rc = new ResponseContext{this, entry, buttons};
  g_signal_connect(dialog, "response", G_CALLBACK(onMessageResponse), rc);
  trace({{"t", "dialog"}, {"kind", "message"}, {"title", title}});
  gtk_widget_show_all(dialog);
}

void WebShell::Impl::showFileDialog(bool save, const std::string& defaultName, const std::string& title,
                                    const std::vector<FileFilter>& filters, DialogDone done) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), window ? GTK_WINDOW(window) : nullptr,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
      save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // Connected after the default handler, so that fitOnScreen reads the size the dialog has taken
  // on being mapped.
  g_signal_connect_after(dialog, "map", G_CALLBACK(fitOnScreen), nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  addFilters(chooser, filters);
  if (save) {
    // GTK itself asks before an existing file is chosen, so an accepted path already has the
    // user's consent to overwrite.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!defaultName.empty()) gtk_file_chooser_set_current_name(chooser, defaultName.c_str());
  }
  auto entry = std::make_shared<OpenDialog>(OpenDialog{G_OBJECT(dialog), std::move(done)});
  openDialogs.push_back(entry);
  auto* rc = new ResponseContext{this, entry, {}};
  g_signal_connect(dialog, "response", G_CALLBACK(onFileResponse), rc);
  trace({{"t", "dialog"}, {"kind", save ? "save" : "open"}, {"title", title}});
  gtk_widget_show(dialog);
}

void WebShell::Impl::closeOpenDialogs() {
  // Answer first, then hide: the response handlers find their entries gone
  // and only release what they own.
  auto list = std::move(openDialogs);
  openDialogs.clear();
  for (auto& e : list) {
    e->done(Fail(ErrShellStopped));
    if (GTK_IS_WIDGET(e->dialog)) gtk_widget_hide(GTK_WIDGET(e->dialog));
  }
}

// The main thread cannot block on a future, because it is the one that must show the dialog and
// deliver its response; it therefore turns the GTK loop itself, while other threads post the work
// and sleep.
Result<std::string> WebShell::Impl::waitForDialog(const std::function<void(DialogDone)>& show) {
  if (mainQueue.onMainThread()) {
    if (!running) return Fail(ErrShellStopped);
    // Called by a hook on the main thread: the loop must keep turning here.
    std::optional<Result<std::string>> answer;
    // Capturing the local by reference holds because this frame does not return until the callback
    // has filled it.
    show([&answer](Result<std::string> r) { answer = std::move(r); });
    while (!answer) gtk_main_iteration_do(TRUE);
    return *answer;
  }
  // Shared because std::function needs copyable callables and a promise can only be moved; both
  // functions of the task below refer to the same one.
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  // The first function shows the dialog and the second answers with ErrShellStopped instead, so
  // the waiting thread is released either way.
  mainQueue.post(ShellTask{[this, show, answer] {
                             show([answer](Result<std::string> r) { answer->set_value(std::move(r)); });
                           },
                           [answer] { answer->set_value(Fail(ErrShellStopped)); }});
  return future.get();
}

Result<std::string> WebShell::messageDialog(MessageDialogType type, const std::string& title,
                                            const std::string& message, const std::vector<std::string>& buttons) {
  Impl* d = impl_.get();
  // The lambda copies its arguments, so they remain valid when it runs later on the main thread.
  return d->waitForDialog(
      [=](DialogDone done) { d->showMessageDialog(type, title, message, buttons, std::move(done)); });
}

Result<std::string> WebShell::openFileDialog(const std::string& title, const std::vector<FileFilter>& filters) {
  Impl* d = impl_.get();
  // An open dialog has no suggested name, so the empty string only fills the parameter;
  // showFileDialog reads it only when saving.
  return d->waitForDialog([=](DialogDone done) { d->showFileDialog(false, "", title, filters, std::move(done)); });
}

Result<std::string> WebShell::saveFileDialog(const std::string& defaultName, const std::string& title,
                                             const std::vector<FileFilter>& filters) {
  Impl* d = impl_.get();
  return d->waitForDialog(
      [=](DialogDone done) { d->showFileDialog(true, defaultName, title, filters, std::move(done)); });
}

}  // namespace tessaro
