// The page's way in: a script message handler "quelvarin" with reply. The page posts
// {cmd, args}; "plugin:<group>|<op>" calls are the shell's own operations, checked against the
// window's grant; every other name goes to the application's invoke handler.
#include <fmt/format.h>

#include "shell/gtk_app.h"

namespace quelvarin::shell {
namespace {

// The same name appears in the script below and in the signal detail in install_bridge, so all
// three must change together.
constexpr const char* kHandlerName = "quelvarin";

// The webview hands posted messages over as plain JSON-like values, so raw bytes (a typed array
// or an ArrayBuffer as the arguments) would arrive as an object of numbered keys. The page's
// handler therefore posts them as {cmd, bytes: base64}, which the bridge turns back into bytes.
constexpr const char* kBytesScript = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.quelvarin;
  if (!handler) return;
  const proto = Object.getPrototypeOf(handler);
  const post = proto.postMessage;
  const base64 = (view) => {
    const bytes = new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  };
  Object.defineProperty(proto, 'postMessage', {
    configurable: true,
    writable: true,
    value: function (message) {
      const args = message !== null && typeof message === 'object' ? message.args : undefined;
      if (args instanceof ArrayBuffer) {
        message = { cmd: message.cmd, bytes: base64(new Uint8Array(args)) };
      } else if (ArrayBuffer.isView(args)) {
        message = { cmd: message.cmd, bytes: base64(args) };
      }
      return post.call(this, message);
    },
  });
})();)js";

// User data of the message signal, freed together with the connection. It does not own the app.
struct BridgeData {
  GtkApp* app;
};

// Success without a value becomes JSON null for the page; a failure keeps its text.
Answer unit_answer(const Status& status) {
  if (!status) return std::unexpected(status.error());
  return nullptr;
}

// Answers a reply from any thread: the reply object belongs to the main thread.
Responder make_responder(GtkApp& app, WebKitScriptMessageReply* reply, JSCContext* context) {
  // Holds one reference each on the reply and its script context until the answer is sent. The
  // lambdas below share it through a shared_ptr, because std::function must be able to copy what
  // it captures.
  struct Pending {
    Pending(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    // A plain copy would take no new references, and its destructor would then release both
    // objects a second time.
    Pending(const Pending&) = delete;
    ~Pending() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  auto pending = std::make_shared<Pending>(reply, context);
  return Responder([&app, pending](Answer answer) {
    // Even an answer given on the main thread is queued, so the page gets it only after on_message
    // has returned.
    app.run_on_main_thread([pending, answer = std::move(answer)] {
      if (answer) {
        // A text answer goes to the page as it was written; a value is written out here.
        const JsonText* text = answer->text();
        // The dumped text needs a named string: its buffer must stay valid while the value is
        // built from it. For a text answer it stays empty and unused.
        const std::string json = text != nullptr ? std::string() : answer->dump();
        JSCValue* value = jsc_value_new_from_json(pending->context,
                                                  text != nullptr ? text->c_str() : json.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(pending->reply, answer.error().c_str());
      }
    });
  });
}

// Turns the page's arguments into either raw bytes or JSON. Missing arguments become an empty
// object, so a call without any looks like a call with {}.
Payload read_payload(JSCValue* args) {
  if (args == nullptr || jsc_value_is_undefined(args)) return nlohmann::json::object();
  if (jsc_value_is_typed_array(args) || jsc_value_is_array_buffer(args)) {
    gsize size = 0;
    const std::uint8_t* data = nullptr;
    if (jsc_value_is_typed_array(args)) {
      data = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(args, nullptr));
      size = jsc_value_typed_array_get_size(args);
    } else {
      data = static_cast<const std::uint8_t*>(jsc_value_array_buffer_get_data(args, &size));
    }
    // Copied, because the memory belongs to the script value, which the caller releases soon
    // after.
    return std::vector<std::uint8_t>(data, data + size);
  }
  char* text = jsc_value_to_json(args, 0);
  // Parsing runs without exceptions: text that is not valid JSON gives a discarded value, which is
  // turned into null below.
  auto json = nlohmann::json::parse(text != nullptr ? text : "null", nullptr, false);
  g_free(text);
  return json.is_discarded() ? nlohmann::json(nullptr) : json;
}

// An absent key and a value that is not a string both read as the empty string, so callers test
// only for empty.
std::string string_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Answers the plugin:window calls. A call without a label means "main", and a label that does not
// match the live main window is an error. After the GTK window is destroyed its pointer is null,
// so late calls end in "window not found" instead of touching a dead widget.
Answer window_operation(GtkApp& app, std::string_view op, const nlohmann::json& args) {
  std::string label = string_arg(args, "label");
  if (label.empty()) label = "main";
  GtkMainWindow* window = app.main_window();
  if (window == nullptr || window->gtk_window() == nullptr || window->label() != label) {
    return std::unexpected(fmt::format("window not found: {}", label));
  }
  GtkWindow* gtk = window->gtk_window();
  if (op == "show") return unit_answer(window->show());
  if (op == "hide") return unit_answer(window->hide());
  if (op == "minimize") {
    gtk_window_iconify(gtk);
    return nullptr;
  }
  if (op == "close") {
    // A close from the page is the same request as the window's own close button.
    gtk_window_close(gtk);
    // The null only says that the close was requested. GtkMainWindow::on_delete still runs, and
    // the application's hook there may keep the window open.
    return nullptr;
  }
  if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    window->toggle_maximize();
    return nullptr;
  }
  if (op == "start_dragging") {
    window->start_dragging();
    return nullptr;
  }
  // GTK's gboolean is an int; without the bool conversion the page would receive the number 1
  // instead of true.
  if (op == "is_visible") return bool(gtk_widget_get_visible(GTK_WIDGET(gtk)));
  if (op == "is_maximized") return window->maximized();
  if (op == "is_minimized") return window->minimized();
  if (op == "is_fullscreen") return window->fullscreen();
  if (op == "is_focused") return bool(gtk_window_is_active(gtk));
  if (op == "is_decorated") return bool(gtk_window_get_decorated(gtk));
  if (op == "is_resizable") return bool(gtk_window_get_resizable(gtk));
  // std::string cannot be built from a null pointer. The constructor of GtkMainWindow always sets
  // a title, so there is one to read here.
  if (op == "title") return std::string(gtk_window_get_title(gtk));
  if (op == "scale_factor") return gtk_widget_get_scale_factor(GTK_WIDGET(gtk));
  // Sizes are in GTK's logical pixels. With a scale_factor of 2, a reported width of 800 covers
  // 1600 device pixels.
  if (op == "inner_size" || op == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(gtk, &width, &height);
    return nlohmann::json{{"width", width}, {"height", height}};
  }
  if (op == "outer_position" || op == "inner_position") {
    int x = 0, y = 0;
    gtk_window_get_position(gtk, &x, &y);
    return nlohmann::json{{"x", x}, {"y", y}};
  }
  return std::unexpected(fmt::format("plugin:window|{} is not supported here", op));
}

// Runs a granted shell operation; dialogs answer later, everything else at once.
void run_plugin(GtkApp& app, std::string_view call, const nlohmann::json& args,
                Responder responder) {
  // "plugin:window|show" splits into the group "window" and the op "show". Without a bar, find
  // gives npos: the group is then the whole rest, and npos + 1 wraps to 0, so the op is the whole
  // rest too, and "plugin:app" ends as not supported. The caller has already checked the prefix.
  std::string_view rest = call.substr(std::string_view("plugin:").size());
  std::string_view group = rest.substr(0, rest.find('|'));
  std::string_view op = rest.substr(rest.find('|') + 1);
  const ShellHooks& hooks = app.hooks();

  if (group == "window") {
    responder.answer(window_operation(app, op, args));
  } else if (group == "event" && (op == "listen" || op == "unlisten")) {
    // Every event reaches the page's own dispatcher; listening needs no bookkeeping here.
    static std::atomic<std::uint32_t> next_id{1};
    // Ids start at 1 and are shared by all listen calls, so each call gets its own number until
    // the counter wraps. An unlisten changes nothing and is answered with null.
    responder.resolve(op == "listen" ? nlohmann::json(next_id++) : nlohmann::json(nullptr));
  } else if (group == "event" && (op == "emit" || op == "emit_to")) {
    (void)app.emit(string_arg(args, "event"), args.value("payload", nlohmann::json(nullptr)));
    // The page gets null as soon as the event is queued; the result of emit is not passed on.
    responder.resolve(nullptr);
  } else if (group == "dialog" && hooks.dialogs && (op == "open" || op == "save")) {
    // The options of a file dialog sit one level down, under "options", while a message box reads
    // its fields from args directly. The responder moves into the dialog, which answers it when
    // the user is done. If the dialogs hook is off, the call falls through to "not supported
    // here".
    open_file_dialog(app, args.value("options", nlohmann::json::object()), op == "save",
                     std::move(responder));
  } else if (group == "dialog" && hooks.dialogs && op == "message") {
    show_message_dialog(app, args, std::move(responder));
  } else if (group == "shell" && op == "open" && hooks.opener) {
    std::string url = string_arg(args, "path");
    // The grant checked in on_message covers the command name only. Which address may be opened is
    // a second question, asked here for each call.
    if (!app.context().grant.allows_shell_open(url)) {
      responder.reject(fmt::format("not allowed to open the address {}", url));
    } else {
      responder.answer(unit_answer(open_web_address(url)));
    }
  } else if (group == "app" && op == "name") {
    responder.resolve(app.context().product_name);
  } else if (group == "app" && op == "version") {
    responder.resolve(app.context().version);
  } else if (group == "app" && op == "identifier") {
    responder.resolve(app.context().identifier);
  } else if (group == "app" && op == "shell_version") {
    // These functions report the library loaded at run time, which can differ from the headers the
    // program was built with.
    responder.resolve(fmt::format("webkitgtk {}.{}.{}", webkit_get_major_version(),
                                  webkit_get_minor_version(), webkit_get_micro_version()));
  } else {
    responder.reject(fmt::format("{} is not supported here", call));
  }
}

// Takes one posted message through a fixed order: build the responder, check where the page is,
// read the command and payload, then hand both to run_plugin or to the application's handler. Each
// path returns TRUE, which ends the signal's handling here even when the answer comes later.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  GtkApp& app = *static_cast<BridgeData*>(data)->app;
  // Made before the checks, so that each refusal can reject the page's promise instead of leaving
  // it waiting.
  Responder responder = make_responder(app, reply, jsc_value_get_context(message));

  // Only the app's own page, in the top frame, may call in; navigation elsewhere is refused
  // already, this is the second lock.
  GtkMainWindow* window = app.main_window();
  // The address is read from the view at the time of the message. With no window, no view or no
  // address, the call is refused.
  const char* page = window != nullptr && window->web_view() != nullptr
                         ? webkit_web_view_get_uri(window->web_view())
                         : nullptr;
  if (page == nullptr || !is_app_origin(page)) {
    responder.reject("the bridge is only open to the application's own page");
    return TRUE;
  }
  if (!jsc_value_is_object(message)) {
    responder.reject("invalid bridge message");
    return TRUE;
  }
  JSCValue* cmd_value = jsc_value_object_get_property(message, "cmd");
  char* cmd_text = jsc_value_is_string(cmd_value) ? jsc_value_to_string(cmd_value) : nullptr;
  // A cmd that is missing or not a string becomes the empty name, which goes on to the
  // application's handler like other unknown names.
  std::string cmd = cmd_text != nullptr ? cmd_text : "";
  g_free(cmd_text);
  g_object_unref(cmd_value);
  // A string under "bytes" takes precedence; "args" is read only when there is none. The page
  // script sends one or the other, for example bytes "AQID" for a typed array holding 1, 2, 3.
  Payload payload;
  JSCValue* bytes_value = jsc_value_object_get_property(message, "bytes");
  if (jsc_value_is_string(bytes_value)) {
    char* text = jsc_value_to_string(bytes_value);
    gsize size = 0;
    guchar* data = g_base64_decode(text, &size);
    // This data is the decoded buffer and hides the signal's parameter of the same name; the app
    // was already taken from that one at the top.
    payload = std::vector<std::uint8_t>(data, data + size);
    g_free(data);
    g_free(text);
  } else {
    JSCValue* args_value = jsc_value_object_get_property(message, "args");
    payload = read_payload(args_value);
    g_object_unref(args_value);
  }
  g_object_unref(bytes_value);

  if (cmd.starts_with("plugin:")) {
    // The window cannot be null here: the page check above has returned in that case.
    const std::string& window_label = window->label();
    // The grant sees the full name with its prefix, such as "plugin:window|show", and must agree
    // before anything is run.
    if (!app.context().grant.allows(window_label, cmd)) {
      responder.reject(fmt::format("{} not allowed on window {}", cmd, window_label));
      return TRUE;
    }
    // Bytes, arrays and plain values are replaced by an empty object, because value() on JSON that
    // is not an object throws.
    const auto* args = std::get_if<nlohmann::json>(&payload);
    run_plugin(app, cmd, args != nullptr && args->is_object() ? *args : nlohmann::json::object(),
               std::move(responder));
    return TRUE;
  }

  // The name is copied, as the rejection below still needs it. shared_from_this keeps the app
  // alive as long as the invocation does, and works only because ShellBuilder::run creates the app
  // in a shared_ptr.
  Invocation invocation{cmd, std::move(payload), app.shared_from_this(), std::move(responder)};
  // std::move only casts here; nothing leaves the invocation unless the handler takes it. A
  // handler that returns false must therefore leave the responder in place, since it is used for
  // the rejection.
  if (!app.hooks().invoke_handler || !app.hooks().invoke_handler(std::move(invocation))) {
    invocation.responder.reject(fmt::format("Command {} not found", cmd));
  }
  return TRUE;
}

}  // namespace

// Must run before the view loads its page. The script is injected at document start, so its
// postMessage wrapper is in place before the page's own scripts can post anything.
void install_bridge(GtkApp& app, WebKitUserContentManager* manager) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                         nullptr);
  WebKitUserScript* script = webkit_user_script_new(
      kBytesScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  // GLib calls the deleter when the connection goes away, so BridgeData lives exactly as long as
  // messages can arrive.
  g_signal_connect_data(
      manager, "script-message-with-reply-received::quelvarin", G_CALLBACK(on_message),
      new BridgeData{&app}, [](gpointer data, GClosure*) { delete static_cast<BridgeData*>(data); },
      GConnectFlags{});
}

}  // namespace quelvarin::shell
