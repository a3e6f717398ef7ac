// The launcher's alert: a critical GTK message dialog with the title and
// single button in the user's language. Without a display the text goes to
// standard error only.
#include <gtk/gtk.h>

#include <cstdio>

#include "launcher/launcher.h"

namespace tessaro::launcher {

void showAlertDialog(const LaunchAlert& alert) {
  std::fprintf(stderr, "%s: %s\n", alert.title.c_str(), alert.message.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                             alert.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), alert.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_add_button(GTK_DIALOG(dialog), alert.button.c_str(), GTK_RESPONSE_OK);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace tessaro::launcher
