// The floor the app's window is measured against: a bare WebKitGTK window from the same
// libraries, created hidden, that loads a two-line page and is shown when the page posts a
// message (as the app's window is shown after the first status answer). It draws as the app's
// window does: straight into the window without GL compositing, with the smallest cache model.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

namespace {

constexpr const char* kPage =
    "<!doctype html><body style=\"font:16px sans-serif;background:#fff\"><h1>Bare window</h1>\n"
    "<script>window.webkit.messageHandlers.ready.postMessage('ready')</script></body>";

// With --chinese, for information beside the floor: the same page with one line of Chinese text,
// whose first frame pays for the CJK font's first use (the floor's Latin line does not).
constexpr const char* kChinesePage =
    "<!doctype html><body style=\"font:16px sans-serif;background:#fff\"><h1>Bare window</h1>\n"
    "<p>\u6982\u89c8 \u4ee3\u7406 \u8fde\u63a5 \u65e5\u5fd7 \u89c4\u5219 \u914d\u7f6e "
    "\u8bbe\u7f6e \u6838\u5fc3\u63a7\u5236</p>\n"
    "<script>window.webkit.messageHandlers.ready.postMessage('ready')</script></body>";

void on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer window) {
  gtk_widget_show(GTK_WIDGET(window));
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready), window);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  webkit_settings_set_hardware_acceleration_policy(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  bool chinese = argc > 1 && std::string_view(argv[1]) == "--chinese";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), chinese ? kChinesePage : kPage, "about:blank");
  gtk_main();
  return 0;
}
