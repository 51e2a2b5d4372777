/*
 * Answers the page's "plugin:" commands. serve_plugin_call checks the name against the config's
 * page_grant, answers plain values at once and submits the dialog, updater, exit and restart work
 * to the app's tasks, where a copied Responder gives the answer. Arguments are read leniently: a
 * missing or wrongly typed one falls back to a default. The submitted tasks hold App by reference,
 * so it must outlive them.
 */
#include "vyr/shell/plugins.hpp"

#include <algorithm>
#include <climits>
#include <string>

#include "vyr/shell/command_table.hpp"

namespace vyr::shell {
namespace {

// Returns a pointer into `body`, valid only while `body` lives and is unchanged; null stands for
// both a missing key and a body that is no object.
const json::Json* member(const json::Json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// Negative numbers, fractions and strings all give the fallback, as does a null pointer from
// member().
std::uint64_t whole_or(const json::Json* v, std::uint64_t fallback) {
  return v != nullptr && v->is_number_unsigned() ? v->get<std::uint64_t>() : fallback;
}

// Choosing no folder is answered with a null result, not a failure, so the page can tell a cancel
// from an error.
IpcAnswer choose_folder(App& app, const json::Json& body) {
  std::string title;
  if (const json::Json* options = member(body, "options")) {
    if (const json::Json* t = member(*options, "title"); t != nullptr && t->is_string()) title = t->get<std::string>();
  }
  auto chosen = app.adapters().dialog->choose_folder(title);
  if (!chosen) return IpcAnswer::null_result();
  return IpcAnswer::result(json::to_compact(json::Json(*chosen)));
}

IpcAnswer check_update(App& app, const json::Json& body) {
  auto found = app.adapters().updater->check(whole_or(member(body, "timeout"), 15000));
  if (!found) return IpcAnswer::failure(std::move(found.error()));
  return IpcAnswer::result(json::to_compact(*found));
}

IpcAnswer install_update(App& app, const json::Json& body) {
  auto installed = app.adapters().updater->download_and_install(whole_or(member(body, "rid"), 0));
  if (!installed) return IpcAnswer::failure(std::move(installed.error()));
  return IpcAnswer::null_result();
}

// A missing or non-integer code means 0. One outside the range of int becomes 1, because a plain
// cast could turn 4294967296 into 0 and report success.
int exit_code(const json::Json& body) {
  const json::Json* code = member(body, "code");
  if (code == nullptr || !code->is_number_integer()) return 0;
  const auto v = code->get<std::int64_t>();
  return v < INT_MIN || v > INT_MAX ? 1 : static_cast<int>(v);
}

}  // namespace

bool is_plugin_call(std::string_view name) { return name.substr(0, 7) == "plugin:"; }

void serve_plugin_call(App& app, std::string_view name, json::Json body, Responder responder) {
  const auto& grant = app.config().page_grant;
  // Stands ahead of every branch, so a new command below also has to be added to page_grant.
  if (std::find(grant.begin(), grant.end(), name) == grant.end()) {
    responder.answer(IpcAnswer::failure("Command " + std::string(name) + " not allowed by ACL"));
    return;
  }
  if (name == "plugin:app|version") {
    responder.answer(IpcAnswer::result(json::to_compact(json::Json(app.config().version))));
  } else if (name == "plugin:app|name") {
    responder.answer(IpcAnswer::result(json::to_compact(json::Json(app.config().product_name))));
  } else if (name == "plugin:dialog|open") {
    app.tasks().submit([&app, body, responder] { responder.answer(choose_folder(app, body)); });
  } else if (name == "plugin:updater|check") {
    app.tasks().submit([&app, body, responder] { responder.answer(check_update(app, body)); });
  } else if (name == "plugin:updater|download_and_install") {
    app.tasks().submit([&app, body, responder] { responder.answer(install_update(app, body)); });
  } else if (name == "plugin:process|exit") {
    // Read before submitting, so the task carries a plain int and no copy of the body.
    const int code = exit_code(body);
    app.tasks().submit([&app, code, responder] {
      app.quit(code);
      responder.answer(IpcAnswer::null_result());  // reached only with a test host's exit
    });
  } else if (name == "plugin:process|restart") {
    app.tasks().submit([&app, responder] {
      auto exe = app.adapters().exe_path->executable_path();
      if (!exe) {
        responder.answer(IpcAnswer::failure("VYR could not locate the installed application."));
      } else if (auto restarted = app.restart(*exe); !restarted) {
        responder.answer(IpcAnswer::failure(restarted.error()));
      }
    });
  } else {
    // Reached by names that are granted but have no branch above.
    responder.answer(IpcAnswer::failure(kLocalNotAvailable));
  }
}

}  // namespace vyr::shell
