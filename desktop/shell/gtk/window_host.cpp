// The product's window host on GTK 3 and WebKitGTK 4.1: the window "main",
// the page served from memory under vyr://, the page's IPC as fetch POSTs to
// ipc://, the menu-bar item, the folder dialog. Everything toolkit-specific
// lives in this one file (its headers are heavy to compile); the set-up,
// router, bodies and quit path are part 1's, shared with the test host.
#include "vyr/shell/window_host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "vyr/platform/single_instance.hpp"
#include "vyr/shell/assets.hpp"
#include "vyr/shell/ipc_request.hpp"
#include "vyr/shell/ipc_router.hpp"
#include "vyr/shell/product.hpp"
#include "vyr/shell/setup.hpp"

namespace vyr::shell {
namespace {

constexpr const char* kPageOrigin = "vyr://localhost";

// The GLib main loop is the main thread: jobs are posted to its context.
class GtkMainThread final : public MainThread {
 public:
  GtkMainThread() : owner_(std::this_thread::get_id()) {}
  void post(std::function<void()> job) override {
    auto* held = new std::function<void()>(std::move(job));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == owner_; }

 private:
  std::thread::id owner_;
};

struct Host;

class GtkWindowAdapter final : public Window {
 public:
  explicit GtkWindowAdapter(Host& host) : host_(host) {}
  bool show() override;
  bool focus() override;
  bool hide() override;

 private:
  Host& host_;
};

class GtkTray final : public Tray {
 public:
  explicit GtkTray(Host& host) : host_(host) {}
  Status build(const TrayItem& item) override;

 private:
  Host& host_;
};

class GtkFolderDialog final : public FolderDialog {
 public:
  explicit GtkFolderDialog(Host& host) : host_(host) {}
  std::optional<std::string> choose_folder(const std::string& title) override;

 private:
  Host& host_;
};

struct Host {
  GtkMainThread main_thread;
  App* app = nullptr;
  std::unique_ptr<IpcRouter> router;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* indicator = nullptr;  // kept for the life of the process
};

Host host;  // lives until the process ends; no code runs at exit

// Runs `job` on the main thread and waits for it (callers are task threads).
template <class T>
T on_main(Host& host, std::function<T()> job) {
  if (host.main_thread.on_main_thread()) return job();
  auto promise = std::make_shared<std::promise<T>>();
  auto done = promise->get_future();
  host.main_thread.post([promise, job] { promise->set_value(job()); });
  return done.get();
}

bool GtkWindowAdapter::show() {
  return on_main<bool>(host_, [this] {
    gtk_widget_show_all(host_.window);
    return true;
  });
}

bool GtkWindowAdapter::focus() {
  return on_main<bool>(host_, [this] {
    gtk_window_present(GTK_WINDOW(host_.window));
    return true;
  });
}

bool GtkWindowAdapter::hide() {
  return on_main<bool>(host_, [this] {
    gtk_widget_hide(host_.window);
    return true;
  });
}

struct MenuChoice {
  Host* host;
  std::string id;
};

Status GtkTray::build(const TrayItem& item) {
  // The indicator's id names its D-Bus path; the icon is a theme name or a
  // file, none when the build has no icon.
  host_.indicator = app_indicator_new("vyr-desktop", item.icon ? item.icon->c_str() : "",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (host_.indicator == nullptr) return err("the menu-bar item could not be created");
  app_indicator_set_title(host_.indicator, item.tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& entry : item.menu) {
    GtkWidget* row = gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_widget_set_sensitive(row, entry.enabled);
    g_signal_connect_data(
        row, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* choice = static_cast<MenuChoice*>(data);
          Host& host = *choice->host;
          const std::string id = choice->id;
          // The quit path waits for a running job to record its end: off the
          // main thread, so the loop keeps serving while it waits.
          if (id == "quit") {
            host.app->tasks().submit([&host] { handle_menu(*host.app, "quit"); });
          } else {
            handle_menu(*host.app, id);
          }
        }),
        new MenuChoice{&host_, entry.id}, +[](gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); },
        GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), row);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(host_.indicator, GTK_MENU(menu));
  app_indicator_set_status(host_.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return ok_status();
}

std::optional<std::string> GtkFolderDialog::choose_folder(const std::string& title) {
  return on_main<std::optional<std::string>>(host_, [this, title]() -> std::optional<std::string> {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(host_.window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    std::optional<std::string> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = path;
        g_free(path);
      }
    }
    g_object_unref(dialog);
    return chosen;
  });
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  auto* held = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  // The stream owns the text from here on.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(held->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(soup, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  auto asset = serve_asset(host.app->config(), webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "The embedded page cannot be served.");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto headers = asset->headers;
  headers.emplace_back("Content-Security-Policy", host.app->config().content_security_policy);
  finish(request, 200, asset->mime, std::move(asset->body), headers);
}

Result<std::string, std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  std::string body;
  if (stream == nullptr) return body;
  char buffer[16384];
  while (true) {
    GError* error = nullptr;
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) {
      g_error_free(error);
      g_object_unref(stream);
      return err("The request body could not be read.");
    }
    if (n == 0) break;
    if (body.size() + static_cast<std::size_t>(n) > kMaxIpcBodyBytes) {
      g_object_unref(stream);
      return err("The request body is larger than allowed.");
    }
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

void serve_ipc_scheme(WebKitURISchemeRequest* request, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  const std::vector<std::pair<std::string, std::string>> cors = {{"Access-Control-Allow-Origin", kPageOrigin}};
  const auto answer = [&](int status, const IpcAnswer& a) { finish(request, status, "application/json", a.json(), cors); };

  // Only the page may call: anything else gets 403 and nothing runs.
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
  const char* page = from ? webkit_web_view_get_uri(from) : nullptr;
  const bool from_page = from == host.view && page != nullptr && g_str_has_prefix(page, "vyr://") &&
                         (origin == nullptr || g_strcmp0(origin, kPageOrigin) == 0);
  if (!from_page) return answer(403, IpcAnswer::failure("This request did not come from the Vyr page."));
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (g_strcmp0(method, "POST") != 0) return answer(400, IpcAnswer::failure("IPC requests are POST requests."));

  auto body = read_body(request);
  if (!body) return answer(400, IpcAnswer::failure(body.error()));
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  auto parsed = read_ipc_request(path, *body);
  if (!parsed) return answer(400, IpcAnswer::failure(parsed.error()));

  g_object_ref(request);
  Responder responder([&host, request, cors](IpcAnswer a) {
    auto held = std::make_shared<IpcAnswer>(std::move(a));
    host.main_thread.post([request, held, cors] {
      finish(request, held->ok ? 200 : 400, "application/json", held->json(), cors);
      g_object_unref(request);
    });
  });
  serve_ipc(*host.app, *host.router, parsed->command, std::move(parsed->body), std::move(responder));
}

bool granted_link(const char* uri) {
  for (const char* prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (g_str_has_prefix(uri, prefix)) return true;
  }
  return false;
}

// The page never leaves vyr://: a dropped file or any other navigation is
// refused, and a link of a granted form opens in the system's application.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && g_str_has_prefix(uri, "vyr://")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (uri != nullptr && granted_link(uri) && webkit_navigation_action_is_user_gesture(action)) {
    (void)g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The package's PNG icons, for every window of the process (the message
// window of a failed start too).
void set_default_icons(const GeneratedConfig& config, const std::optional<std::filesystem::path>& executable) {
  GList* icons = nullptr;
  for (const std::string& name : config.icons) {
    if (!g_str_has_suffix(name.c_str(), ".png")) continue;
    auto file = packaged_file(executable, name);
    if (!file) continue;
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file->c_str(), nullptr)) icons = g_list_append(icons, pixbuf);
  }
  if (icons != nullptr) gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

void show_start_failure(const std::string& message) {
  if (host.window != nullptr) gtk_widget_hide(host.window);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             "Vyr could not start.");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Vyr could not start");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

constexpr int kActivateTimeoutMs = 1500;
constexpr auto kHandOverWait = std::chrono::seconds(5);

[[noreturn]] void handed_over(const char* line) {
  std::fprintf(stderr, "%s\n", line);
  std::fflush(nullptr);
  ::_exit(0);
}

// One desktop per user: a later start shows the running one's window and
// ends. The lock in the data folder decides; the bus carries the hand-over.
// A start that cannot even make the data folder goes on, and set-up reports it.
void hand_over_to_running_instance(const GeneratedConfig& config) {
  auto data_home = user_data_home();
  if (!data_home) return;
  const auto folder = *data_home / config.identifier;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return;
  if (platform::activate_running_instance(config.identifier, kActivateTimeoutMs)) {
    handed_over("Vyr is already running: its window was shown.");
  }
  auto lock = platform::take_instance_lock(folder / "instance.lock");
  if (!lock) {
    std::fprintf(stderr, "Vyr could not check for another running Vyr: %s\n", lock.error().c_str());
    return;
  }
  if (*lock == platform::InstanceLock::taken) return;
  // The holder is starting, or restarting into a new image: its name comes
  // on the bus shortly.
  const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (platform::activate_running_instance(config.identifier, kActivateTimeoutMs)) {
      handed_over("Vyr is already running: its window was shown.");
    }
    g_usleep(100 * 1000);
  }
  handed_over("Vyr is already running for this user.");
}

}  // namespace

int run_window_host(int argc, char** argv, const WindowHostOptions& options) {
  block_quit_signals();
  const GeneratedConfig config = build_config_on_big_stack();
  if (!gtk_init_check(&argc, &argv)) fail_start("error while running Vyr: no display could be opened");
  show_start_failures_in(show_start_failure);

  hand_over_to_running_instance(config);
  Adapters adapters = options.make_adapters(config);
  set_default_icons(config, adapters.exe_path ? adapters.exe_path->executable_path() : std::nullopt);
  adapters.window = std::make_shared<GtkWindowAdapter>(host);
  adapters.tray = std::make_shared<GtkTray>(host);
  if (!adapters.dialog) adapters.dialog = std::make_shared<GtkFolderDialog>(host);
  static std::unique_ptr<App> app;
  app = std::make_unique<App>(config, std::move(adapters), host.main_thread);
  host.app = app.get();
  host.router = std::make_unique<IpcRouter>(*app);

  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vyr");
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  webkit_web_context_register_uri_scheme(context, "vyr", serve_page, &host, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", serve_ipc_scheme, &host, nullptr);

  const WindowSettings& w = config.window;
  host.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(host.window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(host.window), static_cast<gint>(w.width), static_cast<gint>(w.height));
  GdkGeometry minimum{};
  minimum.min_width = static_cast<gint>(w.min_width);
  minimum.min_height = static_cast<gint>(w.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(host.window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(host.window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(host.window), w.resizable);
  g_signal_connect(host.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     handle_close_request(*host.app);
                     return TRUE;  // never destroyed: the page keeps its state while hidden
                   }),
                   nullptr);

  host.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_signal_connect(host.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  gtk_container_add(GTK_CONTAINER(host.window), GTK_WIDGET(host.view));
  webkit_web_view_load_uri(host.view, (std::string(kPageOrigin) + "/" + w.content).c_str());
  gtk_widget_show_all(host.window);
  // From here a later start's hand-over shows this window, as "Show Vyr" does.
  (void)platform::own_instance_name(config.identifier, [] { handle_menu(*host.app, "show"); });

  const SetupEnvironment env = options.make_environment(config, app->adapters());
  if (auto s = setup_app(*app, env); !s) fail_start(kSetupFailedPrefix + s.error());
  // WebKit starts threads of its own that do not keep the blocked mask, so a
  // sigwait watcher may never see a quit signal and the process would die of
  // it without the quit path: the main loop takes SIGTERM and SIGINT itself.
  // The main thread unblocks them only now, so one sent during start-up waits
  // for the loop instead of ending the process half set up.
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        sig,
        +[](gpointer) -> gboolean {
          host.app->tasks().submit([] { host.app->quit(0); });
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  sigset_t quit_set;
  sigemptyset(&quit_set);
  sigaddset(&quit_set, SIGTERM);
  sigaddset(&quit_set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &quit_set, nullptr);
  if (options.after_setup) options.after_setup(WindowHandles{host.window, host.view});
  gtk_main();
  return 0;
}

int run(int argc, char** argv) {
  WindowHostOptions options;
  options.make_adapters = [argc, argv](const GeneratedConfig& config) { return product_adapters(config, argc, argv); };
  options.make_environment = product_environment;
  return run_window_host(argc, argv, options);
}

}  // namespace vyr::shell
