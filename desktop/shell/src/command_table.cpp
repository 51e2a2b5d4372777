/*
 * Maps each command name the page can call to its argument specs, the way it runs and the body
 * that does the work. A caller finds a row with find_command, takes the arguments by the row's
 * specs and runs the body, which calls into core, copies or remote and turns the outcome into an
 * IpcAnswer. Local rows work on the AppState pointer; remote rows ignore it and get their
 * RemoteHost from the App through remote_body. Bodies read arguments by index, so a row's specs
 * and its body must change together.
 */
#include "vyr/shell/command_table.hpp"

#include <string>
#include <utility>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/copies/cloud_replica.hpp"
#include "vyr/copies/exports.hpp"
#include "vyr/copies/second_copy.hpp"
#include "vyr/core/backup.hpp"
#include "vyr/core/browse.hpp"
#include "vyr/core/compare.hpp"
#include "vyr/core/dashboard.hpp"
#include "vyr/core/jobs.hpp"
#include "vyr/core/policy.hpp"
#include "vyr/core/profiles.hpp"
#include "vyr/core/repository_setup.hpp"
#include "vyr/core/restore.hpp"
#include "vyr/core/scheduler.hpp"
#include "vyr/core/snapshots.hpp"
#include "vyr/core/sources.hpp"
#include "vyr/core/verification.hpp"
#include "vyr/remote/agent_policy.hpp"
#include "vyr/remote/enrollment.hpp"
#include "vyr/remote/fleet_command.hpp"
#include "vyr/remote/reconciliation.hpp"
#include "vyr/remote/recovery_points.hpp"
#include "vyr/remote/replica.hpp"
#include "vyr/remote/status.hpp"
#include "vyr/shell/remote_host.hpp"
#include "vyr/shell/restart.hpp"

namespace vyr::shell {
namespace {

using K = ArgKind;

// Results as the page reads them: compact JSON in the type's key order.
json::Json value_json(const std::string& v) { return json::Json(v); }
// For texts and lists of texts these plain overloads win over the template below, which needs a
// to_json for the type.
json::Json value_json(const std::vector<std::string>& v) { return json::Json(v); }
template <class T>
json::Json value_json(const T& v) {
  using core::to_json;
  return to_json(v);
}

// An error text goes to the page unchanged; only a success is serialised.
template <class T>
IpcAnswer answer_of(Result<T, std::string> outcome) {
  if (!outcome) return IpcAnswer::failure(std::move(outcome.error()));
  return IpcAnswer::result(json::to_compact(value_json(*outcome)));
}

// A Status has no value to serialise, so success is answered with null.
IpcAnswer answer_of(Status outcome) {
  if (!outcome) return IpcAnswer::failure(std::move(outcome.error()));
  return IpcAnswer::null_result();
}

// The remote results as the page reads them: records in their key order,
// lists of them, texts and counts.
template <class T>
json::Json remote_json(const T& v) {
  return v.to_json();
}
// Chosen over the general template for vectors, as it is the more specialised one; each element
// goes back through remote_json.
template <class T>
json::Json remote_json(const std::vector<T>& v) {
  return json::array_of(v, [](const T& item) { return remote_json(item); });
}
json::Json remote_json(const std::string& v) { return json::Json(v); }
json::Json remote_json(std::size_t v) { return json::Json(v); }
// This record belongs to core and is written by core's free function; the general template would
// look for a to_json member on it.
json::Json remote_json(const core::VerificationRecord& v) { return core::to_json(v); }

template <class T>
IpcAnswer remote_answer(Result<T, std::string> outcome) {
  if (!outcome) return IpcAnswer::failure(std::move(outcome.error()));
  return IpcAnswer::result(json::to_compact(remote_json(*outcome)));
}

// The work of a remote command with the host's remote side.
using RemoteWork = std::function<IpcAnswer(const remote::RemoteHost& host, Args& args)>;

// The one rule of every remote row: an answer the host scripted (the test
// host's remote queue) comes first; then the real work, when the host has
// a remote side and the row's work has landed; else the not-available
// sentence.
Body remote_body(std::string name, RemoteWork work) {
  // The lambda keeps its own copies of name and work because the body lives on in the table after
  // this function has returned.
  return [name, work](App& app, core::AppState*, Args& args) {
    if (auto& scripted = app.adapters().remote_answers) {
      // An empty answer means that nothing is scripted for this name, and the call goes on to the
      // real work.
      if (auto answer = scripted->next(name)) return std::move(*answer);
    }
    // Asked on every call and not when the table is built, because the table is built once and the
    // App only arrives with the call.
    auto host = remote_host_of(app);
    // A row made without work holds an empty std::function, and calling that would throw; the test
    // turns it into an ordinary failure.
    if (!work || !host) return IpcAnswer::failure(kRemoteNotAvailable);
    return work(*host, args);
  };
}

// A row with state set dereferences its AppState pointer without a check, so whoever runs the body
// must pass a real one; rows with it unset ignore the pointer. Local rows leave lost empty, while
// remote rows each bring their own sentence.
CommandRow row(std::string name, Runs runs, bool handle, bool state, std::vector<ArgSpec> args, Body body,
               std::string lost = {}) {
  return CommandRow{std::move(name), runs, handle, state, std::move(args), std::move(lost), std::move(body)};
}

// Remote rows take the handle only, never the AppState.
CommandRow remote(std::string name, std::vector<ArgSpec> args, std::string lost, RemoteWork work = {}) {
  // The name is copied into the body before the next statement moves it into the row. In the other
  // order the body would ask for scripted answers under a moved-from name.
  Body body = remote_body(name, std::move(work));
  return row(std::move(name), Runs::remote, true, false, std::move(args), std::move(body), std::move(lost));
}

// Rows stand in alphabetical order of their names, which helps a reader only: the lookup is a
// linear scan. The index in a.text(1) counts the specs of that row from zero, and the accessor
// must match the kind declared there.
std::vector<CommandRow> build_table() {
  std::vector<CommandRow> t;
  // Direct rows hold up the host's event loop until their body returns, so a body that waits or
  // works for long belongs in a task row.
  t.push_back(row("add_source", Runs::direct, false, true, {{"source", K::text}},
                  [](App&, core::AppState* s, Args& a) { return answer_of(core::add_source(*s, a.text(0))); }));
  // Runs as a task, so it gets a worker of its own even while other bodies are blocked in theirs.
  t.push_back(row("cancel_active_job", Runs::task, false, true, {},
                  [](App&, core::AppState* s, Args&) { return answer_of(core::cancel_active_job(*s)); }));
  t.push_back(row("compare_snapshots", Runs::task, true, true,
                  {{"olderSnapshotId", K::text}, {"newerSnapshotId", K::text}}, [](App&, core::AppState* s, Args& a) {
                    // Index 0 is the older snapshot and 1 the newer. Both are texts, so swapping
                    // the two specs would pass every kind check and reverse the comparison
                    // unnoticed.
                    return answer_of(core::compare_snapshots(*s, a.text(0), a.text(1)));
                  }));
  t.push_back(row("configure_cloud_replica", Runs::task, true, true,
                  {{"endpoint", K::text},
                   {"region", K::text},
                   {"bucket", K::text},
                   {"prefix", K::text},
                   {"accessKey", K::text},
                   {"secretAccessKey", K::text},
                   {"sessionToken", K::text_or_null}},
                  [](App&, core::AppState* s, Args& a) {
                    // The fields are filled in the order of the specs, and index 6, the session
                    // token, is the one that may be empty. The texts are moved out, so these slots
                    // must not be read again after the call.
                    return answer_of(copies::configure_cloud_replica(
                        *s, copies::CloudReplicaRequest{std::move(a.text(0)), std::move(a.text(1)), std::move(a.text(2)),
                                                        std::move(a.text(3)), std::move(a.text(4)), std::move(a.text(5)),
                                                        std::move(a.text_or_null(6))}));
                  }));
  // Takes the handle like every remote command: the replica's settings lie
  // beside the receiver's files, which only the handle leads to.
  t.push_back(remote("configure_remote_replica", {{"destination", K::text}},
                     "VYR remote replica setup stopped unexpectedly.", [](const remote::RemoteHost&, Args& a) {
                       // The host goes unused, yet the row still passes through remote_body, so
                       // without a remote side the page gets the not-available sentence and this
                       // call is not made.
                       return remote_answer(remote::configure_remote_replica(a.text(0)));
                     }));
  t.push_back(row("configure_repository", Runs::task, true, true, {{"destination", K::text}, {"password", K::text}},
                  [](App&, core::AppState* s, Args& a) {
                    // The password is moved out of its slot and the destination is passed from
                    // another, so the order in which the two arguments are evaluated does not
                    // matter.
                    return answer_of(core::configure_repository(*s, a.text(0), std::move(a.text(1))));
                  }));
  t.push_back(row("configure_secondary_repository", Runs::task, true, true, {{"destination", K::text}},
                  [](App&, core::AppState* s, Args& a) {
                    return answer_of(copies::configure_secondary_repository(*s, a.text(0)));
                  }));
  t.push_back(remote("create_remote_agent_invitation", {}, "VYR agent invitation task stopped unexpectedly.",
                     [](const remote::RemoteHost& host, Args&) {
                       return remote_answer(remote::create_remote_agent_invitation(host));
                     }));
  t.push_back(row("disconnect_cloud_replica", Runs::direct, false, true, {}, [](App&, core::AppState* s, Args&) {
    return answer_of(copies::disconnect_cloud_replica(*s));
  }));
  t.push_back(row("disconnect_secondary_repository", Runs::direct, false, true, {}, [](App&, core::AppState* s, Args&) {
    return answer_of(copies::disconnect_secondary_repository(*s));
  }));
  t.push_back(remote("enroll_remote_target", {{"invitation", K::text}, {"destination", K::text}},
                     "VYR remote target enrollment task stopped unexpectedly.",
                     [](const remote::RemoteHost& host, Args& a) {
                       // Only the invitation is moved out; the destination stays in its slot.
                       return remote_answer(remote::enroll_remote_target(host, std::move(a.text(0)), a.text(1)));
                     }));
  t.push_back(remote("execute_agent_fleet_command",
                     {{"agentDeviceId", K::text}, {"action", K::text}, {"path", K::text_or_null}, {"sources", K::text_list}},
                     "VYR fleet control stopped unexpectedly.", [](const remote::RemoteHost& host, Args& a) {
                       // The braces fill the request by position: device, action, path, sources. A
                       // call may leave out path, which then arrives as an empty optional, but
                       // must send sources, if only as an empty array; without that key it fails
                       // before this body runs.
                       return remote_answer(remote::execute_agent_fleet_command(
                           host, {std::move(a.text(0)), std::move(a.text(1)), std::move(a.text_or_null(2)),
                                  std::move(a.text_list(3))}));
                     }));
  t.push_back(row("export_device_manifest", Runs::task, true, true, {{"destination", K::text}},
                  [](App&, core::AppState* s, Args& a) {
                    return answer_of(copies::export_device_manifest(*s, a.text(0)));
                  }));
  t.push_back(row("export_diagnostics", Runs::task, true, true, {{"destination", K::text}},
                  [](App&, core::AppState* s, Args& a) {
                    return answer_of(copies::export_diagnostics(*s, a.text(0)));
                  }));
  // The three other exports run as tasks and take the handle; this one runs directly with the
  // state alone.
  t.push_back(row("export_recovery_kit", Runs::direct, false, true, {{"destination", K::text}},
                  [](App&, core::AppState* s, Args& a) {
                    return answer_of(copies::export_recovery_kit(*s, a.text(0)));
                  }));
  t.push_back(row("export_recovery_report", Runs::task, true, true, {{"destination", K::text}},
                  [](App&, core::AppState* s, Args& a) {
                    return answer_of(copies::export_recovery_report(*s, a.text(0)));
                  }));
  t.push_back(row("get_dashboard", Runs::task, true, true, {},
                  [](App&, core::AppState* s, Args&) { return answer_of(core::get_dashboard(*s)); }));
  t.push_back(remote("get_remote_target_status", {}, "VYR remote target status task stopped unexpectedly.",
                     [](const remote::RemoteHost& host, Args&) {
                       return remote_answer(remote::get_remote_target_status(host));
                     }));
  t.push_back(remote("list_remote_snapshot_entries", {{"commitId", K::text}, {"relativePath", K::text}},
                     "VYR remote browser stopped unexpectedly.", [](const remote::RemoteHost& host, Args& a) {
                       // Both keys are required, but an empty relativePath is still a string and
                       // reaches the call as given.
                       return remote_answer(remote::list_remote_snapshot_entries(host, a.text(0), a.text(1)));
                     }));
  t.push_back(remote("list_remote_snapshots", {}, "VYR remote snapshot listing stopped unexpectedly.",
                     [](const remote::RemoteHost& host, Args&) {
                       return remote_answer(remote::list_remote_snapshots(host));
                     }));
  t.push_back(row("list_snapshot_entries", Runs::task, true, true, {{"snapshotId", K::text}, {"relativePath", K::text}},
                  [](App&, core::AppState* s, Args& a) {
                    return answer_of(core::list_snapshot_entries(*s, a.text(0), a.text(1)));
                  }));
  t.push_back(row("remove_source", Runs::direct, false, true, {{"source", K::text}},
                  [](App&, core::AppState* s, Args& a) { return answer_of(core::remove_source(*s, a.text(0))); }));
  // The one local row whose body uses the App itself. It is declared without state, so the body
  // must not touch the pointer it is handed.
  t.push_back(row("restart_after_update", Runs::direct, true, false, {{"expectedVersion", K::text}},
                  [](App& app, core::AppState*, Args& a) { return answer_of(restart_after_update(app, a.text(0))); }));
  t.push_back(remote("restore_remote_snapshot", {{"commitId", K::text_or_null}, {"destination", K::text}},
                     "VYR remote restore task stopped unexpectedly.", [](const remote::RemoteHost& host, Args& a) {
                       // A commitId that is null or left out arrives as an empty optional and is
                       // passed on as such, so the remote side decides what a restore without a
                       // commit means.
                       return remote_answer(remote::restore_remote_snapshot(host, a.text_or_null(0), a.text(1)));
                     }));
  t.push_back(remote("restore_remote_snapshot_entry",
                     {{"commitId", K::text}, {"relativePath", K::text}, {"destination", K::text}},
                     "VYR remote selective restore stopped unexpectedly.", [](const remote::RemoteHost& host, Args& a) {
                       // Here commitId has to be a text. The null that the row above accepts is
                       // refused with: invalid type: null, expected a string.
                       return remote_answer(
                           remote::restore_remote_snapshot_entry(host, a.text(0), a.text(1), a.text(2)));
                     }));
  t.push_back(row("restore_snapshot", Runs::task, true, true, {{"snapshotId", K::text}, {"destination", K::text}},
                  [](App&, core::AppState* s, Args& a) {
                    return answer_of(core::restore_snapshot(*s, a.text(0), a.text(1)));
                  }));
  t.push_back(row("restore_snapshot_entry", Runs::task, true, true,
                  {{"snapshotId", K::text}, {"relativePath", K::text}, {"destination", K::text}},
                  [](App&, core::AppState* s, Args& a) {
                    // The three texts are told apart by position alone: snapshot, path inside it,
                    // then destination.
                    return answer_of(core::restore_snapshot_entry(*s, a.text(0), a.text(1), a.text(2)));
                  }));
  t.push_back(row("run_backup", Runs::task, true, true, {},
                  [](App&, core::AppState* s, Args&) { return answer_of(core::run_backup(*s)); }));
  t.push_back(remote("send_safe_agent_policy", {}, "VYR managed policy delivery stopped unexpectedly.",
                     [](const remote::RemoteHost& host, Args&) {
                       return remote_answer(remote::send_safe_agent_policy(host));
                     }));
  t.push_back(row("set_business_profile", Runs::direct, false, true, {{"organizationName", K::text}},
                  [](App&, core::AppState* s, Args& a) { return answer_of(core::set_business_profile(*s, a.text(0))); }));
  t.push_back(row("set_policy", Runs::task, true, true, {{"preset", K::text}, {"exclusions", K::text_list}},
                  [](App&, core::AppState* s, Args& a) {
                    // The list is taken whole or not at all: an array of "a" and 3 fails with
                    // "invalid type: integer in the array, expected a string", and the policy is
                    // left as it was. An empty array passes.
                    return answer_of(core::set_policy(*s, a.text(0), a.text_list(1)));
                  }));
  t.push_back(row("set_schedule", Runs::task, true, true,
                  {{"enabled", K::boolean}, {"intervalMinutes", K::whole_number}, {"verifyAfterBackup", K::boolean}},
                  [](App&, core::AppState* s, Args& a) {
                    // The interval comes as an unsigned 64-bit number and has been checked for
                    // kind only, so 0 reaches core::set_schedule as given; -5 or 2.5 is refused
                    // before this body runs.
                    return answer_of(core::set_schedule(*s, a.boolean(0), a.whole_number(1), a.boolean(2)));
                  }));
  t.push_back(row("start_production_profile", Runs::task, true, true, {},
                  [](App&, core::AppState* s, Args&) { return answer_of(core::start_production_profile(*s)); }));
  t.push_back(row("sync_cloud_replica", Runs::task, true, true, {},
                  [](App&, core::AppState* s, Args&) { return answer_of(copies::sync_cloud_replica(*s)); }));
  t.push_back(remote("sync_remote_replica", {}, "VYR remote replication stopped unexpectedly.",
                     [](const remote::RemoteHost& host, Args&) {
                       return remote_answer(remote::sync_remote_replica(host));
                     }));
  t.push_back(remote("sync_remote_target", {}, "VYR remote receive task stopped unexpectedly.",
                     [](const remote::RemoteHost& host, Args&) { return remote_answer(remote::sync_remote_target(host)); }));
  t.push_back(row("sync_secondary_repository", Runs::task, true, true, {}, [](App&, core::AppState* s, Args&) {
    return answer_of(copies::sync_secondary_repository(*s));
  }));
  t.push_back(row("verify_latest", Runs::task, true, true, {},
                  [](App&, core::AppState* s, Args&) { return answer_of(core::verify_latest(*s)); }));
  t.push_back(remote("verify_remote_snapshot", {{"commitId", K::text_or_null}},
                     "VYR remote verification task stopped unexpectedly.", [](const remote::RemoteHost& host, Args& a) {
                       // As in the remote restore, a commitId left out is passed on as an empty
                       // optional.
                       return remote_answer(remote::verify_remote_snapshot(host, a.text_or_null(0)));
                     }));
  return t;
}

}  // namespace

// Built on the first call; the language makes that initialisation safe when several threads arrive
// at once. The table is constant and lasts until the process ends, so references and row pointers
// into it can be kept.
const std::vector<CommandRow>& command_table() {
  static const std::vector<CommandRow> table = build_table();
  return table;
}

// Matches the whole name, case included, and gives null for an unknown one; with duplicate names
// the first row wins. The pointer leads into the caller's table and is good only as long as that
// table lives unchanged.
const CommandRow* find_command(const std::vector<CommandRow>& table, std::string_view name) {
  for (const CommandRow& r : table) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Does nothing when the host has no remote side, so callers need not test for one first.
void schedule_remote_target_reconciliation(App& app) {
  if (auto host = remote_host_of(app)) remote::schedule_remote_target_reconciliation(*host);
}

}  // namespace vyr::shell
