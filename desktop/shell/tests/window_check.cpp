// vyr-desktop-windowcheck: the product's window host, adapters and set-up,
// plus the checks only a program inside the process can make, for
// window_test.py. Options (before any toolkit option):
//     --snapshot PATH     once set-up is done: read the dashboard over ipc://
//                         from the page, wait until the page shows it, write
//                         a PNG of the web view to PATH, then ask for an
//                         800x600 window and report the size it got
//     --scheduler-ms N    the scheduler sleeps N ms between checks, not 30 s
//     --drive             once set-up is done, take one request per line of
//                         standard input, in order:
//                           js <JSON text of an async function body>
//                             runs it in the page: "answer <its text>"
//                           snapshot <path>: "snapshot <width>x<height>"
//                           foreign <JSON text of a page script>
//                             runs it in a page of another origin in a web
//                             view of its own: "answer <status>" of the
//                             first ipc:// response it got, or "answer none"
//     --folder PATH       the folder dialog answers PATH at once
//     --update VERSION    the updater finds VERSION and installs it at once,
//                         and the build counts as signed (the page's update
//                         check and install run)
// Each result is one line on standard output:
//     csp <the policy that refused the page a fetch of another host>
//     ipc <status> <readiness label>|<status> <answer to "get_dashboard ">
//     uri <the page's address after an attempt to leave it>
//     snapshot <width>x<height>
//     size <width>x<height>
//     checks done
// The program then runs on like the product until "Quit Vyr" or SIGTERM.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/shell/product.hpp"
#include "vyr/shell/release_flags.hpp"
#include "vyr/shell/window_host.hpp"

namespace {

using namespace vyr::shell;

struct Check {
  std::string snapshot_path;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string label;
  int polls = 0;
};

Check check;

class FixedFolder final : public FolderDialog {
 public:
  explicit FixedFolder(std::string folder) : folder_(std::move(folder)) {}
  std::optional<std::string> choose_folder(const std::string&) override { return folder_; }

 private:
  std::string folder_;
};

class FoundUpdate final : public Updater {
 public:
  explicit FoundUpdate(std::string version) : version_(std::move(version)) {}
  vyr::Result<vyr::json::Json, std::string> check(std::uint64_t) override {
    return vyr::json::Json{{"rid", 7}, {"version", version_}, {"currentVersion", "0.4.12"}, {"body", "Test release"}};
  }
  vyr::Status download_and_install(std::uint64_t) override { return vyr::ok_status(); }

 private:
  std::string version_;
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void give_up(const std::string& why) {
  say("failed " + why);
  std::_Exit(2);
}

void report_size() {
  // GTK applies the minimum itself when it asks the X server for a size,
  // so the configured size settles without a window manager.
  g_timeout_add(100, +[](gpointer) -> gboolean {
    gint w = 0, h = 0;
    gtk_window_get_size(check.window, &w, &h);
    if ((w == 1180 && h == 780) && ++check.polls < 50) return G_SOURCE_CONTINUE;
    say("size " + std::to_string(w) + "x" + std::to_string(h));
    say("checks done");
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void take_snapshot() {
  webkit_web_view_get_snapshot(
      check.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) give_up(std::string("snapshot: ") + (error ? error->message : "no surface"));
        if (cairo_surface_write_to_png(surface, check.snapshot_path.c_str()) != CAIRO_STATUS_SUCCESS) {
          give_up("snapshot could not be written");
        }
        say("snapshot " + std::to_string(cairo_image_surface_get_width(surface)) + "x" +
            std::to_string(cairo_image_surface_get_height(surface)));
        cairo_surface_destroy(surface);
        gtk_window_resize(check.window, 800, 600);
        report_size();
      },
      nullptr);
}

// Runs `body` as an async function in the page's own world (its policy
// applies) and hands its text answer to `then`.
void in_page(const char* body, void (*then)(const std::string&)) {
  webkit_web_view_call_async_javascript_function(
      check.view, body, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) give_up(std::string("script: ") + (error ? error->message : "no value"));
        char* text = jsc_value_to_string(value);
        const std::string answer = text ? text : "";
        g_free(text);
        // Kept, never released: the last release of a reply's context ends a
        // JavaScriptCore VM, whose shared pointers the sanitizer's type check
        // (resolved to this program's instrumented copy) takes for another type.
        static std::vector<JSCValue*> kept;
        kept.push_back(value);
        reinterpret_cast<void (*)(const std::string&)>(data)(answer);
      },
      reinterpret_cast<gpointer>(then));
}

void wait_for_dashboard_shown(const std::string&);

void poll_page() {
  in_page("return String(document.body.textContent.includes(label) && !document.querySelector('.loading-screen'));",
          wait_for_dashboard_shown);
}

void wait_for_dashboard_shown(const std::string& shown) {
  if (shown == "true") return take_snapshot();
  if (++check.polls > 300) give_up("the page never showed the dashboard");
  g_timeout_add(100, +[](gpointer) -> gboolean {
    poll_page();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void after_leave_attempt(const std::string&) {
  g_timeout_add(300, +[](gpointer) -> gboolean {
    say(std::string("uri ") + webkit_web_view_get_uri(check.view));
    check.polls = 0;
    // `label` is set as a page global by the IPC read below.
    poll_page();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void after_ipc(const std::string& answer) {
  say("ipc " + answer);
  in_page("window.location.href = 'https://example.invalid/'; return '';", after_leave_attempt);
}

void read_dashboard(const std::string& policy) {
  say("csp " + policy);
  in_page(
      "const r = await fetch('ipc://localhost/get_dashboard', {method: 'POST', headers: {'Content-Type': "
      "'text/plain'}, body: '{}'});"
      "const d = JSON.parse(await r.text()); window.label = d.readinessLabel;"
      "const u = await fetch('ipc://localhost/get_dashboard%20', {method: 'POST', body: '{}'});"
      "return r.status + ' ' + d.readinessLabel + '|' + u.status + ' ' + JSON.parse(await u.text());",
      after_ipc);
}

// The policy arrives as the page's response header; the refusal it reports
// names it whole, so the page's own view of it is what is checked.
void read_policy() {
  in_page(
      "const seen = new Promise((resolve) => document.addEventListener('securitypolicyviolation',"
      " (e) => resolve(e.violatedDirective + ' ' + e.originalPolicy), {once: true}));"
      "fetch('https://example.invalid/').catch(() => {});"
      "const answer = await seen; return answer.slice(answer.indexOf(' ') + 1);",
      read_dashboard);
}

void drive_next();
void after_request(const std::string& line);

// A page that is not the app's own, in the same web context (the schemes are
// the context's): the status its ipc:// request was answered with.
void run_foreign_page(const std::string& script) {
  static bool answered = false;
  answered = false;
  WebKitWebView* foreign = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(webkit_web_view_get_context(check.view)));
  g_object_ref_sink(foreign);
  g_signal_connect(foreign, "resource-load-started",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest* request, gpointer) {
                     if (!g_str_has_prefix(webkit_uri_request_get_uri(request), "ipc:")) return;
                     g_signal_connect(resource, "finished", G_CALLBACK(+[](WebKitWebResource* done, gpointer) {
                                        if (answered) return;
                                        answered = true;
                                        WebKitURIResponse* response = webkit_web_resource_get_response(done);
                                        after_request("answer " + std::to_string(response ? webkit_uri_response_get_status_code(response) : 0));
                                      }),
                                      nullptr);
                   }),
                   nullptr);
  const std::string html = "<!doctype html><script>" + script + "</script>";
  webkit_web_view_load_html(foreign, html.c_str(), "http://example.invalid/");
  g_timeout_add(20000, +[](gpointer) -> gboolean {
    if (!answered) {
      answered = true;
      after_request("answer none");
    }
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void after_request(const std::string& line) {
  say(line);
  drive_next();
}

// One request line of standard input at a time, each answered before the next
// is read; the end of input leaves the program running.
void drive_next() {
  static GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP), +[](GIOChannel* channel, GIOCondition, gpointer) -> gboolean {
    gchar* raw = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) return G_SOURCE_REMOVE;
    std::string line(raw, length);
    g_free(raw);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.rfind("js ", 0) == 0) {
      static std::string body;
      body = vyr::json::Json::parse(line.substr(3)).get<std::string>();
      in_page(body.c_str(), +[](const std::string& answer) { after_request("answer " + answer); });
    } else if (line.rfind("foreign ", 0) == 0) {
      run_foreign_page(vyr::json::Json::parse(line.substr(8)).get<std::string>());
    } else if (line.rfind("snapshot ", 0) == 0) {
      check.snapshot_path = line.substr(9);
      webkit_web_view_get_snapshot(
          check.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer) {
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (surface == nullptr || cairo_surface_write_to_png(surface, check.snapshot_path.c_str()) != CAIRO_STATUS_SUCCESS) {
              give_up("snapshot");
            }
            const std::string size = std::to_string(cairo_image_surface_get_width(surface)) + "x" +
                                     std::to_string(cairo_image_surface_get_height(surface));
            cairo_surface_destroy(surface);
            after_request("snapshot " + size);
          },
          nullptr);
    } else {
      after_request("unknown request");
    }
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// Requests run in the page once it has shown its first dashboard.
void drive_when_shown(const std::string& shown) {
  if (shown == "true") {
    say("driving");
    return drive_next();
  }
  if (++check.polls > 600) give_up("the page never showed the dashboard");
  g_timeout_add(100, +[](gpointer) -> gboolean {
    in_page("return String(document.readyState === 'complete' && location.protocol === 'vyr:' &&"
            " !!document.querySelector('.sidebar, aside') && !document.querySelector('.loading-screen'));",
            drive_when_shown);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void start_driving(WindowHandles handles) {
  check.window = GTK_WINDOW(handles.window);
  check.view = WEBKIT_WEB_VIEW(handles.web_view);
  drive_when_shown("");
}

void start_checks(WindowHandles handles) {
  check.window = GTK_WINDOW(handles.window);
  check.view = WEBKIT_WEB_VIEW(handles.web_view);
  if (!webkit_web_view_is_loading(check.view)) return read_policy();
  g_signal_connect(check.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     static bool started = false;
                     if (event == WEBKIT_LOAD_FINISHED && !started) {
                       started = true;
                       read_policy();
                     }
                   }),
                   nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  long scheduler_ms = 0;
  bool drive = false;
  std::string folder, update;
  int i = 1;
  while (i < argc && std::strcmp(argv[i], "--drive") == 0) {
    drive = true;
    ++i;
  }
  for (; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--folder") == 0) {
      folder = argv[i + 1];
    } else if (std::strcmp(argv[i], "--update") == 0) {
      update = argv[i + 1];
    } else if (std::strcmp(argv[i], "--snapshot") == 0) {
      check.snapshot_path = argv[i + 1];
    } else if (std::strcmp(argv[i], "--scheduler-ms") == 0) {
      scheduler_ms = std::strtol(argv[i + 1], nullptr, 10);
    } else {
      break;
    }
  }
  argv[i - 1] = argv[0];
  argc -= i - 1;
  argv += i - 1;

  WindowHostOptions options;
  options.make_adapters = [argc, argv, folder, update](const GeneratedConfig& config) {
    Adapters adapters = product_adapters(config, argc, argv);
    if (!folder.empty()) adapters.dialog = std::make_shared<FixedFolder>(folder);
    if (!update.empty()) {
      adapters.updater = std::make_shared<FoundUpdate>(update);
      release_flags().set({true, true, true});
    }
    return adapters;
  };
  options.make_environment = [scheduler_ms](const GeneratedConfig& config, const Adapters& adapters) {
    SetupEnvironment env = product_environment(config, adapters);
    // The dashboard reports the flags --update set.
    env.services.release = [] {
      const auto flags = release_flags().get();
      return vyr::core::ReleaseBuild{flags.signed_build, flags.notarized_build, flags.updater_enabled};
    };
    if (scheduler_ms > 0) {
      env.scheduler_sleep = [scheduler_ms](std::chrono::seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(scheduler_ms));
      };
    }
    return env;
  };
  if (!check.snapshot_path.empty()) options.after_setup = start_checks;
  if (drive) options.after_setup = start_driving;
  return run_window_host(argc, argv, options);
}
