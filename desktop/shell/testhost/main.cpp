// vyr-desktop-testhost: the desktop without a display, for tests of the
// native side and of the page. It runs the same set-up, router, bodies,
// engine runner and quit path as the product; only the adapters differ
// (scripted dialog, updater and restarter, recorded window and menu-bar
// item, the stand-in's keyring). Direct commands run on its own main thread.
//
// It listens on 127.0.0.1 at a random port and prints, once set-up is done:
//     VYR_TESTHOST_URL=http://127.0.0.1:PORT
//     VYR_TESTHOST_TOKEN=<per-run token>
// Every request must carry "Authorization: Bearer <token>"; without it the
// answer is 403 and nothing runs.
//     GET  /<path>                 the embedded page, as the product serves it
//     POST /ipc/<cmd>              one command: 200 + result JSON, or 400 + sentence as a JSON string
//     POST /__control/dialog       queue a folder-dialog answer: a path text, or null
//     POST /__control/updater/check    queue: null, an update object, or {"error": text}
//     POST /__control/updater/install  queue: null, or {"error": text}
//     POST /__control/remote/<cmd>     queue: {"ok": value} or {"error": sentence}, optionally
//                                      with "delayMs" and "standing": true (see ScriptedRemote)
//     GET  /__control/remote-calls     {"<cmd>": calls that reached the remote answers}
//     POST /__control/menu         choose a menu item: "show" or "quit"
//     POST /__control/release      {"signedBuild","notarizedBuild","updaterEnabled"}: the release flags
//     GET  /__control/window       what the window and menu-bar item were asked to do
//
// With nothing scripted the remote commands run the desktop's own bodies.
// For those, test-only settings in the environment point the remote side at
// a fake relay service and a stand-in service manager:
//     VYR_TESTHOST_RELAY_API, VYR_TESTHOST_RELAY_CONNECT  the relay's two origins
//     VYR_TESTHOST_RELAY_CA          the CA file the relay client trusts
//     VYR_TESTHOST_SERVICE_MANAGER   the program in place of systemctl
//     VYR_TESTHOST_SYSTEM_KEYRING=1  the receiver's identity in the session's
//                                    Secret Service, where `vyr-target run` reads it
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <span>
#include <memory>
#include <string>
#include <thread>

#include "scripted.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/core/app_state.hpp"
#include "vyr/platform/keyring_secret_store.hpp"
#include "vyr/platform/launch_at_login.hpp"
#include "vyr/platform/memory_secret_store.hpp"
#include "vyr/platform/notifier.hpp"
#include "vyr/platform/service_manager.hpp"
#include "vyr/shell/assets.hpp"
#include "vyr/shell/ipc_request.hpp"
#include "vyr/shell/ipc_router.hpp"
#include "vyr/shell/release_flags.hpp"
#include "vyr/shell/remote_host.hpp"
#include "vyr/shell/restart.hpp"
#include "vyr/shell/setup.hpp"
#include "vyr/shell/startup.hpp"
#include "vyr/state/state_directory.hpp"

namespace {

using namespace vyr;

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) shell::fail_start("The test host could not make its token.");
  return hex::encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

bool token_matches(const httplib::Request& req, const std::string& token) {
  const std::string expected = "Bearer " + token;
  const std::string given = req.get_header_value("Authorization");
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

// The package's remote host, with the test-only settings above applied.
std::shared_ptr<const remote::RemoteHost> remote_host(const std::shared_ptr<shell::ExePathProvider>& exe_path,
                                                      std::shared_ptr<platform::SecretStore> memory) {
  std::shared_ptr<platform::SecretStore> secrets = std::move(memory);
  if (setting("VYR_TESTHOST_SYSTEM_KEYRING") == "1") secrets = std::make_shared<platform::KeyringSecretStore>();
  auto host = std::make_shared<remote::RemoteHost>(*shell::package_remote_host(exe_path, secrets));
  if (auto api = setting("VYR_TESTHOST_RELAY_API")) host->api_origin = *api;
  if (auto connect = setting("VYR_TESTHOST_RELAY_CONNECT")) host->connect_origin = *connect;
  if (auto ca = setting("VYR_TESTHOST_RELAY_CA")) host->client_options.ca_file = *ca;
  if (auto manager = setting("VYR_TESTHOST_SERVICE_MANAGER")) {
    auto executable = exe_path->executable_path();
    host->service_manager = std::make_shared<platform::CommandServiceManager>(platform::receiver_service_definition(
        state::config::receiver_identifier(), *manager, executable ? executable->parent_path() : std::filesystem::path()));
  }
  return host;
}

void answer_json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// The path below `prefix` of the raw request target (still percent-encoded).
std::string below(const httplib::Request& req, const std::string& prefix) {
  std::string target = req.target.substr(0, req.target.find('?'));
  return target.substr(prefix.size());
}

struct Host {
  shell::App& app;
  shell::IpcRouter& router;
  testhost::Queues& queues;
  testhost::Recorder& recorder;
  testhost::ScriptedRemote& remote;
  shell::ReleaseFlags& release;
  std::string token;
};

void serve_ipc_request(Host& host, const httplib::Request& req, httplib::Response& res) {
  auto request = shell::read_ipc_request(below(req, "/ipc/"), req.body);
  if (!request) return answer_json(res, 400, shell::IpcAnswer::failure(request.error()).json());
  auto promise = std::make_shared<std::promise<shell::IpcAnswer>>();
  auto answer = promise->get_future();
  shell::Responder responder([promise](shell::IpcAnswer a) { promise->set_value(std::move(a)); });
  auto held = std::make_shared<shell::IpcRequest>(std::move(*request));
  host.app.main_thread().post([&host, held, responder]() mutable {
    shell::serve_ipc(host.app, host.router, held->command, std::move(held->body), std::move(responder));
  });
  held.reset();
  shell::IpcAnswer got = answer.get();
  answer_json(res, got.ok ? 200 : 400, got.json());
}

void serve_control(Host& host, const httplib::Request& req, httplib::Response& res) {
  const std::string what = below(req, "/__control/");
  if (req.method == "GET") {
    if (what == "window") return answer_json(res, 200, json::to_compact(host.recorder.snapshot()));
    if (what == "remote-calls") return answer_json(res, 200, json::to_compact(host.remote.calls()));
    return answer_json(res, 404, "null");
  }
  auto value = json::parse_strict(req.body.empty() ? std::string_view("null") : std::string_view(req.body));
  if (!value) return answer_json(res, 400, json::to_compact(json::Json("The control body is not valid JSON.")));
  if (what.rfind("remote/", 0) == 0) {
    if (auto problem = testhost::ScriptedRemote::check(*value)) {
      return answer_json(res, 400, json::to_compact(json::Json(*problem)));
    }
    if (auto s = host.remote.script(what.substr(std::string_view("remote/").size()), std::move(*value)); !s) {
      return answer_json(res, 400, json::to_compact(json::Json(s.error())));
    }
    return answer_json(res, 200, "null");
  }
  if (what == "dialog" || what == "updater/check" || what == "updater/install") {
    host.queues.push(what, std::move(*value));
    return answer_json(res, 200, "null");
  }
  if (what == "menu" && value->is_string()) {
    const std::string id = value->get<std::string>();
    host.app.main_thread().post([&host, id] { shell::handle_menu(host.app, id); });
    return answer_json(res, 200, "null");
  }
  if (what == "close" ) {
    host.app.main_thread().post([&host] { shell::handle_close_request(host.app); });
    return answer_json(res, 200, "null");
  }
  if (what == "release" && value->is_object()) {
    auto flag = [&](const char* key, bool& out) {
      auto it = value->find(key);
      if (it != value->end() && it->is_boolean()) out = it->get<bool>();
    };
    shell::ReleaseFlags::Values v = host.release.get();
    flag("signedBuild", v.signed_build);
    flag("notarizedBuild", v.notarized_build);
    flag("updaterEnabled", v.updater_enabled);
    host.release.set(v);
    return answer_json(res, 200, "null");
  }
  answer_json(res, 404, "null");
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  shell::block_quit_signals();
  const shell::GeneratedConfig config = shell::build_config_on_big_stack();

  testhost::Queues queues;
  testhost::Recorder recorder;
  shell::QueueMainThread main_thread;
  shell::Adapters adapters;
  adapters.dialog = std::make_shared<testhost::ScriptedDialog>(queues);
  adapters.updater = std::make_shared<testhost::ScriptedUpdater>(queues);
  adapters.exe_path = testhost::testhost_exe_path();
  adapters.restarter = std::make_shared<testhost::RecordingRestarter>();
  adapters.process_exit = shell::immediate_exit();
  adapters.window = std::shared_ptr<shell::Window>(&recorder, [](shell::Window*) {});
  adapters.tray = std::shared_ptr<shell::Tray>(&recorder, [](shell::Tray*) {});
  // The secret store lives in memory, like the set-up's below.
  static platform::MemorySecretStore secret_store;
  adapters.remote = remote_host(adapters.exe_path,
                                std::shared_ptr<platform::SecretStore>(&secret_store, [](platform::SecretStore*) {}));
  adapters.handoff = std::make_shared<shell::RemoteTargetHandoff>(adapters.remote);
  auto remote = std::make_shared<testhost::ScriptedRemote>(queues);
  adapters.remote_answers = remote;
  shell::App app(config, std::move(adapters), main_thread);

  shell::SetupEnvironment env;
  env.data_home = shell::user_data_home();
  env.cache_home = shell::user_cache_home();
  env.identifier = config.identifier;
  env.engine_program = core::companion_engine_path();
  static const testhost::StandInKeyring keyring;
  env.keyring = &keyring;
  // Nothing of the user's session is touched: notifications and the login
  // item are recorded, and the secret store lives in memory. The release
  // flags are the ones /__control/release sets.
  static platform::RecordingNotifier notifier;
  static platform::RecordingLaunchAtLogin launch_at_login;
  env.services.notifier = &notifier;
  env.services.launch_at_login = &launch_at_login;
  env.services.secret_store = &secret_store;
  env.services.release = [] {
    const auto flags = shell::release_flags().get();
    return core::ReleaseBuild{flags.signed_build, flags.notarized_build, flags.updater_enabled};
  };
  if (auto s = shell::setup_app(app, env); !s) shell::fail_start(shell::kSetupFailedPrefix + s.error());
  shell::watch_quit_signals(app);

  shell::IpcRouter router(app);
  Host host{app, router, queues, recorder, *remote, shell::release_flags(), random_token()};
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_payload_max_length(shell::kMaxIpcBodyBytes + 1);
  server.set_pre_routing_handler([&host](const httplib::Request& req, httplib::Response& res) {
    if (token_matches(req, host.token)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Post(R"(/ipc/.*)", [&host](const httplib::Request& req, httplib::Response& res) {
    serve_ipc_request(host, req, res);
  });
  server.Post(R"(/__control/.*)", [&host](const httplib::Request& req, httplib::Response& res) {
    serve_control(host, req, res);
  });
  server.Get(R"(/__control/.*)", [&host](const httplib::Request& req, httplib::Response& res) {
    serve_control(host, req, res);
  });
  server.Get(R"(/.*)", [&config](const httplib::Request& req, httplib::Response& res) {
    auto asset = shell::serve_asset(config, req.path);
    if (!asset) {
      res.status = 404;
      return;
    }
    for (const auto& [name, value] : asset->headers) {
      if (name != "Content-Type") res.set_header(name.c_str(), value);
    }
    res.set_content(asset->body, asset->mime.c_str());
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) shell::fail_start("The test host could not listen on 127.0.0.1.");
  std::thread([&server] { server.listen_after_bind(); }).detach();

  std::printf("VYR_TESTHOST_URL=http://127.0.0.1:%d\nVYR_TESTHOST_TOKEN=%s\n", port, host.token.c_str());
  std::fflush(stdout);
  main_thread.run();
  return 0;
}
