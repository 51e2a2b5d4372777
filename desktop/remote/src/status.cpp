/*
 * Builds the status report of the remote target from local records and the relay's agent list.
 * Asking through the public getter first schedules a reconciliation and then reads; the reader can
 * also be called alone. A missing configuration gives a "not enrolled" answer, while an unreadable
 * repository, evidence file or relay setup fails the call. A stale or missing readiness record
 * only marks the receiver as not ready and changes the message.
 */
#include "vyr/remote/status.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "vyr/client/config.hpp"
#include "relay_access.hpp"
#include "vyr/common/text.hpp"
#include "vyr/remote/handoff_warning.hpp"
#include "vyr/remote/launch_agent.hpp"
#include "vyr/remote/paths.hpp"
#include "vyr/remote/reconciliation.hpp"
#include "vyr/remote/status_fleet_results.hpp"
#include "vyr/repository/target_repository.hpp"
#include "vyr/state/evidence.hpp"
#include "vyr/state/readiness.hpp"

namespace vyr::remote {
namespace {

using json::Json;

// Follows links, so a link to a regular file counts; a missing path or a directory does not.
bool is_regular_followed(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The latest acknowledged evidence of the agent for a commit the repository
// still holds; of equal times the later in the file.
std::optional<state::AgentVerificationEvidence> latest_evidence(
    const std::vector<state::AgentVerificationEvidence>& records, std::string_view agent,
    std::string_view repository_id, const std::set<std::string, std::less<>>& commits) {
  // Errors and protection are deliberately not filtered here. The newest record wins first and is
  // judged afterwards, so a recent bad result is not hidden by an older good one.
  const state::AgentVerificationEvidence* best = nullptr;
  for (const auto& r : records) {
    if (r.agent_device_id != agent || r.repository_id != repository_id || r.ack_status != "acknowledged" ||
        commits.find(r.commit_id) == commits.end()) {
      continue;
    }
    if (best == nullptr || r.verified_at >= best->verified_at) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// Judges the one record attached to the agent. With a clean record at 10:00 and one with 2 errors
// at 11:00, the later is attached and the agent does not count as protected.
bool proves_protection(const client::TargetAgentStatus& agent) {
  const auto& e = agent.verification_evidence;
  return e && e->errors == 0 && e->protection_status == "protected" && e->ack_status == "acknowledged";
}

}  // namespace

RemoteTargetStatus RemoteTargetStatus::not_enrolled() {
  RemoteTargetStatus s;
  s.message = kNotEnrolledMessage;
  return s;
}

// Optional members that are not set appear as null, so the keys are the same for an enrolled and a
// not enrolled target.
Json RemoteTargetStatus::to_json() const {
  Json out = Json::object();
  out["enrolled"] = enrolled;
  out["online"] = online;
  out["receiverReady"] = receiver_ready;
  out["targetVersion"] = json::nullable(target_version);
  out["repositoryId"] = json::nullable(repository_id);
  out["repositoryPath"] = json::nullable(repository_path);
  out["committedRecoveryPoints"] = committed_recovery_points;
  out["protectedAgents"] = protected_agents;
  out["latestCommitId"] = json::nullable(latest_commit_id);
  out["storageBytes"] = storage_bytes;
  out["agents"] = json::array_of(agents, [](const client::TargetAgentStatus& a) { return a.to_json(); });
  out["message"] = message;
  return out;
}

Result<RemoteTargetStatus, std::string> read_remote_target_status(const RemoteHost& host) {
  auto paths = remote_target_paths(host);
  if (!paths) return err(std::move(paths).error());
  // No configuration file is an ordinary answer, not an error; a file that exists but cannot be
  // loaded fails below.
  if (!is_regular_followed(paths->config_path)) return RemoteTargetStatus::not_enrolled();
  auto config = client::config::load(paths->config_path);
  if (!config) return err(config.error().message());
  // Never made here: with its drive unmounted, a new empty repository at
  // the stored path would be reported as a target with no recovery points.
  auto repository = repository::TargetRepository::open_existing(config->repository_path);
  if (!repository) return err(repository.error().message());
  auto commits = repository->commits();
  if (!commits) return err(commits.error().message());

  auto readiness_path = state::readiness::default_path();
  if (!readiness_path) return err(readiness_path.error().message());
  auto readiness = state::readiness::load(*readiness_path);
  const time::TimePoint now = host.now_clock().now();
  auto version = installed_target_version(host);
  const auto pid = launch_agent_pid(host);
  // Needs an installed version, a loaded readiness record and a running process together. If any
  // of them is missing, the receiver is not ready, but the report goes on.
  bool ready = version && readiness && pid &&
               readiness->is_fresh_for_process(*version, pid, now - std::chrono::seconds(kReadinessMaxAgeSeconds),
                                               now, kReadinessMaxAgeSeconds);

  const auto warning_path = paths->handoff_warning_path();
  auto warning = load_target_handoff_warning(warning_path);
  if (warning) {
    auto attempted = time::parse_rfc3339(warning->attempted_at);
    // A warning is settled only by readiness for the version it expected, with the time of the
    // attempt passed as the bound in place of the age limit used above. An attempt time that
    // cannot be parsed leaves the warning standing.
    const bool resolved = version && readiness && attempted && *version == warning->expected_version &&
                          readiness->is_fresh_for(*version, time::to_time_point(*attempted), now,
                                                  kReadinessMaxAgeSeconds);
    if (resolved) {
      ::unlink(warning_path.c_str());
      // Cleared in memory too, or the message below would still repeat the settled warning.
      warning.reset();
    } else {
      // A standing warning overrides a fresh readiness record.
      ready = false;
    }
  }

  auto evidence_path = state::evidence::default_path();
  if (!evidence_path) return err(evidence_path.error().message());
  auto evidence = state::evidence::load(*evidence_path);
  if (!evidence) return err(evidence.error().message());

  auto relay = detail::relay_client(host, *paths, config->api_origin, config->connect_origin);
  if (!relay) return err(std::move(relay).error());
  auto secrets = detail::target_secrets(host);
  if (!secrets) return err(std::move(secrets).error());
  // The agent list is handed over as a callback, which turns the client's error into text. It
  // refers to the local relay, configuration and secrets, so it may only be used while this
  // function runs.
  StatusFleetContext fleet{*paths, *config, *relay, *secrets, [&]() -> Result<AgentList, std::string> {
                             auto agents = relay->agents(*config, *secrets);
                             if (!agents) return err(agents.error().message());
                             return std::move(agents).value();
                           }};
  auto agents = collect_status_fleet_results(fleet);
  if (!agents) return err(std::move(agents).error());

  std::vector<std::string> commit_ids;
  for (const auto& c : *commits) commit_ids.push_back(c.commit_id);
  RemoteTargetStatus status;
  // Changes the agents in place, so it has to run before they are moved into the status at the
  // end.
  status.protected_agents = attach_verification_evidence(*agents, *evidence, config->repository_id, commit_ids);
  status.message = ready ? "Remote target receiver is running and connected to " + host.service_host + "."
                         : "VYR can reach " + host.service_host +
                               ", but the background target receiver has not reported a current successful cycle. "
                               "Remote backups need attention.";
  if (warning) status.message += " " + warning->message;

  status.enrolled = true;
  // Reached only after every failing step above has been passed. The receiver can still be not
  // ready, as the next member shows.
  status.online = true;
  status.receiver_ready = ready;
  if (version) status.target_version = *version;
  status.repository_id = config->repository_id;
  status.repository_path = text::utf8_lossy(config->repository_path.string());
  status.committed_recovery_points = commits->size();
  if (!commits->empty()) status.latest_commit_id = commits->front().commit_id;
  status.storage_bytes = directory_bytes(config->repository_path);
  status.agents = std::move(*agents);
  return status;
}

// Replaces the evidence of every agent, clearing it where no record fits, and returns how many
// agents are protected. An agent whose only evidence is for a commit no longer in `commit_ids`
// ends up with none.
std::uint64_t attach_verification_evidence(std::vector<client::TargetAgentStatus>& agents,
                                           const std::vector<state::AgentVerificationEvidence>& records,
                                           std::string_view repository_id,
                                           const std::vector<std::string>& commit_ids) {
  const std::set<std::string, std::less<>> commits(commit_ids.begin(), commit_ids.end());
  std::uint64_t protected_agents = 0;
  for (auto& agent : agents) {
    agent.verification_evidence = latest_evidence(records, agent.device_id, repository_id, commits);
    if (proves_protection(agent)) ++protected_agents;
  }
  return protected_agents;
}

// The reconciliation may still be running when the status is read, so this answer can show the
// state before its effect; a later call shows the outcome.
Result<RemoteTargetStatus, std::string> get_remote_target_status(const RemoteHost& host) {
  schedule_remote_target_reconciliation(host);
  return read_remote_target_status(host);
}

// Adds up the sizes of regular files in the whole tree. A folder with a 100-byte file and a
// subfolder holding a 50-byte file gives 150. Links are not counted or followed below the top, and
// anything that cannot be opened or examined is left out without an error, so a missing folder
// gives 0.
std::uint64_t directory_bytes(const std::filesystem::path& folder) {
  // Iterative, one folder open at a time: neither the stack nor the file
  // descriptors grow with the depth of the tree.
  std::uint64_t total = 0;
  std::vector<std::string> pending{folder.string()};
  bool top = true;
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    // Only the starting folder may be a link. Below it, a folder swapped for a link after it was
    // listed fails to open and is skipped.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW));
    top = false;
    if (fd < 0) continue;
    DIR* listing = ::fdopendir(fd);
    // The descriptor is still ours when no stream could be made. Otherwise the stream owns it, and
    // closing the stream closes both.
    if (listing == nullptr) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // Looks the name up relative to the open folder and examines a link itself, not its target,
      // so links match neither branch below.
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        total += static_cast<std::uint64_t>(st.st_size);
      } else if (S_ISDIR(st.st_mode)) {
        // Only remembered here and opened in a later round, once the current folder has been
        // closed.
        pending.push_back(dir + "/" + std::string(name));
      }
    }
    ::closedir(listing);
  }
  return total;
}

}  // namespace vyr::remote
