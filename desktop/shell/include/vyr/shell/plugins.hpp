#pragma once
// The shell's own plug-in calls that the page makes ("plugin:NAME|COMMAND").
//
// Only the page's grant (GeneratedConfig::page_grant) is served; anything
// else answers "Command plugin:... not allowed by ACL". Of the granted calls
// the page uses four, answered as it reads them:
//   plugin:app|version                   the version text
//   plugin:dialog|open                   the chosen folder's path, or null
//   plugin:updater|check                 null, or the update object
//   plugin:updater|download_and_install  null once installed
// plugin:process|exit and |restart take the quit path; the other granted
// calls answer the not-available sentence.
#include <string_view>

#include "vyr/common/json.hpp"
#include "vyr/shell/app.hpp"
#include "vyr/shell/ipc.hpp"

namespace vyr::shell {

bool is_plugin_call(std::string_view name);

void serve_plugin_call(App& app, std::string_view name, json::Json body, Responder responder);

}  // namespace vyr::shell
