// The window module: GTK and WebKitGTK behind the core's Toolkit interface.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/window_module.hpp"

namespace shell::native {

namespace {

// Shows the application's page in a GTK window with a WebKit view, runs the folder and save
// dialogs, and sends desktop notifications over D-Bus. The exported entry function checks the
// version, stores the host pointer kept here and hands out one static toolkit, whose init() has to
// succeed before a window or dialog is made. create_window builds the view, connects the close
// callback and then loads the page; both dialogs end in run_chooser. Notification failures reach
// the core through warn, which reads this pointer.
const ModuleHost* host = nullptr;

// Drops the message when no host is set or the host left its function null.
void warn(const std::string& message) {
  if (host != nullptr && host->warn != nullptr) host->warn(message);
}

// `data` is the heap copy of on_closed made in create_window. It is only called here;
// free_callback deletes it when GLib disposes of the handler's closure.
void on_destroy(GtkWidget*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

void free_callback(gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }

// Takes over the caller's reference to `chooser` and releases it on every path. Blocks in a nested
// main loop until the user answers, so other events are still handled meanwhile. Cancelling, or a
// choice without a local path, gives nullopt.
std::optional<std::string> run_chooser(GtkFileChooserNative* chooser) {
  std::optional<std::string> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    // The returned string belongs to the caller, hence the copy and g_free.
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      chosen = std::string(file);
      g_free(file);
    }
  }
  g_object_unref(chooser);
  return chosen;
}

// The web view keeps nothing on disk: no cache, storage or history that another user could
// read or that a later run's page would find. The page gets its token from a script that runs
// before its own, only in the top frame of this run's address: an address with the token
// would sit in the view's history and caches.
GtkWidget* page_view(const std::string& origin, const std::string& token) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Patterns name a host without its port; the script itself checks the whole origin.
  const auto from = origin.find("://") + 3;
  const std::string pattern = "http://" + origin.substr(from, origin.rfind(':') - from) + "/*";
  const char* allowed[] = {pattern.c_str(), nullptr};
  // sessionStorage can throw when storage is denied; the catch keeps that from surfacing as a
  // script error in the page.
  const std::string source = "if (location.origin === '" + origin + "') { try { sessionStorage.setItem('velk-ipc-token', '" +
                             token + "') } catch (e) {} }";
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Both properties can be set only at construction, so the context and the content manager are
  // passed to g_object_new. The new view has a floating reference, which the window takes over in
  // gtk_container_add.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  // The view holds both now.
  g_object_unref(content);
  g_object_unref(context);
  return view;
}

class GtkToolkit final : public Toolkit {
 public:
  // Unlike gtk_init, gtk_init_check reports a display it cannot open instead of ending the
  // process.
  bool init() override { return gtk_init_check(nullptr, nullptr) != FALSE; }

  void* create_window(const WindowConfig& config, const std::string& origin, const std::string& token,
                      std::function<void()> on_closed) override {
    if (config.dark_theme) {
      // This setting belongs to the whole screen's GTK settings, not to one window, so dialogs
      // opened later follow it too.
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    }
    // GTK itself owns a toplevel window, so the pointer returned below is borrowed and is no
    // longer valid once the window is destroyed.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width),
                                static_cast<int>(config.height));
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
    // The pixbuf reads size * size * 4 bytes, so the icon is used only if the buffer has exactly
    // that length: a size of 32 needs 4096 bytes, in rows of 128. The cast makes the product a
    // std::size_t. Otherwise the window simply gets no icon of its own.
    if (config.icon_size > 0 &&
        config.icon_rgba.size() ==
            static_cast<std::size_t>(config.icon_size) * config.icon_size * 4) {
      GBytes* bytes = g_bytes_new(config.icon_rgba.data(), config.icon_rgba.size());
      GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                  config.icon_size, config.icon_size,
                                                  config.icon_size * 4);
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      // The window holds the icon and the icon holds the bytes, so only the local references end
      // here.
      g_object_unref(icon);
      g_bytes_unref(bytes);
    }
    GtkWidget* view = page_view(origin, token);
    gtk_container_add(GTK_CONTAINER(window), view);
    // "destroy" fires for a close by the user and for destroy_window alike, so on_closed runs in
    // both cases. The closure owns the new std::function.
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy),
                          new std::function<void()>(std::move(on_closed)), free_callback,
                          static_cast<GConnectFlags>(0));
    const std::string start = origin + "/";
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), start.c_str());
    gtk_widget_show_all(window);
    return window;
  }

  void destroy_window(void* window) override {
    // Emits "destroy" on the way, so on_closed runs before this returns.
    if (window != nullptr) gtk_widget_destroy(GTK_WIDGET(window));
  }

  std::optional<std::string> folder_picker(void* parent,
                                           const FolderPickerOptions& options) override {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        options.title ? options.title->c_str() : nullptr,
        parent != nullptr ? GTK_WINDOW(parent) : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        nullptr, nullptr);
    if (options.start_folder) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                          options.start_folder->c_str());
    }
    return run_chooser(chooser);
  }

  std::optional<std::string> save_panel(void* parent, const SaveFileOptions& options) override {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, parent != nullptr ? GTK_WINDOW(parent) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
        nullptr, nullptr);
    // GTK asks before an existing file is chosen, so a returned path may name a file the user
    // agreed to replace.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    // A filter needs both a name and extensions; with one missing the dialog shows all files. An
    // extension comes without its dot: "txt" becomes "*.txt". The chooser takes over the filter's
    // floating reference.
    if (options.filter_name && options.extensions) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, options.filter_name->c_str());
      for (const auto& ext : *options.extensions) {
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    if (options.default_name) {
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), options.default_name->c_str());
    }
    return run_chooser(chooser);
  }

  void send_notification(const std::string& app_name, const std::string& title,
                         const std::string& body) override {
    GError* error = nullptr;
    // Connecting to the bus blocks; only the Notify call further down is asynchronous.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      warn("Notification not shown (" +
           std::string(error ? error->message : "no session bus") + "): " + title + ": " + body);
      if (error) g_error_free(error);
      return;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // g_variant_new consumes both builders, left empty here for no actions and no hints, so
    // neither is cleared. The result is floating and the D-Bus call takes it over.
    GVariant* args = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(),
                                   body.c_str(), &actions, &hints, -1);
    // Returns at once; the callback runs later from the main loop, with an error if no reply came
    // within 5000 ms. It captures nothing, as a C function pointer requires, and reaches the host
    // through warn.
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
          if (reply != nullptr) g_variant_unref(reply);
          if (err != nullptr) {
            warn(std::string("Notification not shown: ") + err->message);
            g_error_free(err);
          }
        },
        nullptr);
    // The pending call keeps its own reference to the connection, so this one can go before the
    // reply arrives.
    g_object_unref(bus);
  }
};

}  // namespace

}  // namespace shell::native

// C linkage keeps the exported name unmangled, so it can be looked up as the string
// kWindowModuleEntry.
extern "C" __attribute__((visibility("default"))) shell::native::Toolkit* velk_window_module_open(
    int version, const shell::native::ModuleHost* module_host) {
  // Checked before module_host is stored, so a mismatched caller leaves the module's state
  // unchanged.
  if (version != shell::native::kWindowModuleVersion) return nullptr;
  static shell::native::GtkToolkit toolkit;
  shell::native::host = module_host;
  return &toolkit;
}
