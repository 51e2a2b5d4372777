#include "vyr/shell/ipc_router.hpp"

#include <exception>
#include <memory>

#include "vyr/core/sentences.hpp"
#include "vyr/shell/plugins.hpp"

namespace vyr::shell {
namespace {

// The body of one message, wiped when the last holder lets go: it may hold a
// passphrase, an S3 secret or an invitation.
struct WipedBody {
  explicit WipedBody(json::Json b) : body(std::move(b)) {}
  ~WipedBody() { json::wipe_texts(body); }
  json::Json body;
};

// A body that throws answers one sentence: the row's lost-worker sentence for
// remote rows, the page's generic failure sentence for local ones.
IpcAnswer run_row(App& app, const CommandRow& row, const json::Json& body) {
  std::shared_ptr<core::AppState> state;
  if (row.takes_state) {
    state = app.state();
    if (!state) return IpcAnswer::failure(core::sentences::kLocalStateUnavailable);
  }
  auto args = take_arguments(row.name, row.args, body);
  if (!args) return IpcAnswer::failure(std::move(args.error()));
  try {
    return row.body(app, state.get(), *args);
  } catch (...) {
    return IpcAnswer::failure(row.runs == Runs::remote ? row.lost_sentence : std::string(kUnansweredSentence));
  }
}

}  // namespace

IpcRouter::IpcRouter(App& app, const std::vector<CommandRow>& table) : app_(app), table_(table) {}

bool IpcRouter::handle(std::string_view name, json::Json body, Responder responder) {
  const CommandRow* row = find_command(table_, name);
  if (row == nullptr) {
    json::wipe_texts(body);
    return false;
  }
  auto held = std::make_shared<WipedBody>(std::move(body));
  switch (row->runs) {
    case Runs::direct:
      responder.answer(run_row(app_, *row, held->body));
      break;
    case Runs::task:
      app_.tasks().submit([this, row, held, responder] { responder.answer(run_row(app_, *row, held->body)); });
      break;
    case Runs::remote:
      app_.blocking().submit([this, row, held, responder] { responder.answer(run_row(app_, *row, held->body)); });
      break;
  }
  return true;
}

void serve_ipc(App& app, IpcRouter& router, std::string_view name, json::Json body, Responder responder) {
  if (is_plugin_call(name)) {
    serve_plugin_call(app, name, std::move(body), std::move(responder));
    return;
  }
  if (router.handle(name, std::move(body), responder)) return;
  responder.answer(IpcAnswer::failure("Command " + std::string(name) + " not found"));
}

}  // namespace vyr::shell
