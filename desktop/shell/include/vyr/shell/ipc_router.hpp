#pragma once
// The one entry point for every IPC message of both hosts.
//
//     IpcRouter router(app);
//     if (!router.handle(name, std::move(body), responder)) { ...the shell answers... }
//
// handle() is called on the main thread. A direct command is answered before
// handle() returns; a task command is answered from its own task. Each call
// starts its own task: calls are never merged, queued or de-duplicated here.
// Argument values are never logged; the body is wiped once it is used.
#include <string_view>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/shell/app.hpp"
#include "vyr/shell/command_table.hpp"
#include "vyr/shell/ipc.hpp"

namespace vyr::shell {

class IpcRouter {
 public:
  explicit IpcRouter(App& app, const std::vector<CommandRow>& table = command_table());

  // True when `name` is one of the table's commands (the message is then
  // answered exactly once); false otherwise, and nothing ran.
  bool handle(std::string_view name, json::Json body, Responder responder);

 private:
  App& app_;
  const std::vector<CommandRow>& table_;
};

// What a host does with one message from the page: the page's plug-in calls,
// then the router, then the shell's "Command NAME not found".
void serve_ipc(App& app, IpcRouter& router, std::string_view name, json::Json body, Responder responder);

}  // namespace vyr::shell
