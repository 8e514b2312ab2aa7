// Native file choosers and message boxes for the page, and the opener for web addresses.
#include "shell/gtk_app.h"

namespace quelvarin::shell {
namespace {

// What the response handler needs after open_file_dialog has returned. It is allocated on the heap
// and freed by that handler.
struct DialogCall {
  Responder responder;
  bool multiple;
};

// Builds one filter per object in the list: {"name": "Images", "extensions": ["png"]} gives the
// pattern "*.png". Entries of another type are skipped.
void add_filters(GtkFileChooser* chooser, const nlohmann::json& filters) {
  if (!filters.is_array()) return;
  for (const auto& entry : filters) {
    if (!entry.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, entry.value("name", std::string()).c_str());
    for (const auto& ext : entry.value("extensions", nlohmann::json::array())) {
      if (ext.is_string()) {
        std::string pattern = "*." + ext.get<std::string>();
        // For the extension "*" the joined pattern would be "*.*", which misses names without a
        // dot.
        if (ext.get<std::string>() == "*") pattern = "*";
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
    }
    // The chooser takes over the new filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

}  // namespace

void open_file_dialog(GtkApp& app, const nlohmann::json& options, bool save, Responder responder) {
  bool directory = options.value("directory", false);
  // Saving wins over the other options: it yields a single path, and a request for a directory is
  // ignored as well.
  bool multiple = !save && options.value("multiple", false);
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = options.value("title", std::string(save ? "保存" : "打开"));
  GtkWindow* parent = app.main_window() != nullptr ? app.main_window()->gtk_window() : nullptr;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // GTK 3 does not ask before replacing a file unless told to.
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (auto path = options.find("defaultPath"); path != options.end() && path->is_string()) {
    std::string text = path->get<std::string>();
    // An existing directory becomes the starting folder. Otherwise the text is the suggested name
    // when saving, such as "report.txt", or the file to preselect when opening.
    if (g_file_test(text.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, text.c_str());
    } else if (save) {
      gtk_file_chooser_set_current_name(chooser, text.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, text.c_str());
    }
  }
  add_filters(chooser, options.value("filters", nlohmann::json::array()));

  auto* call = new DialogCall{std::move(responder), multiple};
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     // Takes ownership back from the raw pointer, so the call is freed when the
                     // handler ends. Anything but an accepted choice leaves the result null, which
                     // is how the page learns of a cancel.
                     std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
                     nlohmann::json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       nlohmann::json paths = nlohmann::json::array();
                       for (GSList* it = files; it != nullptr; it = it->next) {
                         // The JSON keeps its own copy of each path; the list and its strings are
                         // freed just below.
                         paths.push_back(static_cast<char*>(it->data));
                       }
                       g_slist_free_full(files, g_free);
                       // With multiple the page gets an array even for one file, otherwise a plain
                       // string.
                       if (call->multiple) {
                         result = paths;
                       } else if (!paths.empty()) {
                         result = paths[0];
                       }
                     }
                     call->responder.resolve(std::move(result));
                     // Drops the reference from creation. Until then it keeps the dialog alive,
                     // although open_file_dialog returned long ago.
                     g_object_unref(dialog);
                   }),
                   call);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Returns at once; the answer comes later through the response signal.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_message_dialog(GtkApp& app, const nlohmann::json& options, Responder responder) {
  GtkWindow* parent = app.main_window() != nullptr ? app.main_window()->gtk_window() : nullptr;
  std::string message = options.value("message", std::string());
  // The message goes in through "%s", so a percent sign in it is shown as text and not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", message.c_str());
  if (auto title = options.find("title"); title != options.end() && title->is_string()) {
    gtk_window_set_title(GTK_WINDOW(dialog), title->get<std::string>().c_str());
  }
  auto* pending = new Responder(std::move(responder));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int, gpointer data) {
                     std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
                     // The response code is ignored: the OK button and closing the box both answer
                     // true.
                     responder->resolve(true);
                     // GTK itself owns top-level windows, so the box goes away through destroy and
                     // not through an unref.
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                   }),
                   pending);
  gtk_widget_show(dialog);
}

// Success means that the desktop accepted the launch, not that a page was loaded. The view is
// copied first because GLib needs a null-terminated string.
Status open_web_address(std::string_view url) {
  std::string text(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "cannot open the address";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return {};
}

}  // namespace quelvarin::shell
