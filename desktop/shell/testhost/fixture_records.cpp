/*
 * Sends a scripted answer through typed records and back to JSON, so that a test sees the form the
 * record writers produce and not just what the fixture says. through_writers chooses a path by
 * command name; a reader checks the fields and fills a record, whose writer then builds the
 * answer. Status records contain agents, which in turn may contain progress, evidence and a fleet
 * result, each with its own reader. A faulty field comes back as an error text instead of a
 * partial answer. Invitations and the answers of commands not named there are returned as they
 * are.
 */
#include "fixture_records.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "vyr/client/agent_status.hpp"
#include "vyr/client/progress.hpp"
#include "vyr/common/json_record.hpp"
#include "vyr/core/config.hpp"
#include "vyr/relay/fleet_result.hpp"
#include "vyr/remote/fleet_command.hpp"
#include "vyr/remote/replica.hpp"
#include "vyr/remote/status.hpp"
#include "vyr/repository/browse.hpp"
#include "vyr/state/evidence.hpp"

namespace vyr::testhost {
namespace {

using json::Json;
using json::Record;
using json::take;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
// The bound for fields that are kept in 32 bits, so that narrowing them after the read loses
// nothing.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Only the outside records' readers exist as code of the product; these read
// a fixture's form of the records the desktop builds itself.
template <class T>
bool optional_number(const Record& o, std::string_view key, std::uint64_t max, std::optional<T>& out, std::string& fault) {
  // A missing value is no fault: out is left alone, which in a newly made record means empty, and
  // the caller's chain of reads goes on.
  if (o.non_null(key) == nullptr) return true;
  std::uint64_t n = 0;
  if (!take(o.whole_number(key, max), n, fault)) return false;
  // The caller must pass a max that fits T, as this cast does not check. scheduleIntervalMinutes
  // is read with the 32-bit bound and elapsedSeconds with the 64-bit one.
  out = static_cast<T>(n);
  return true;
}

template <class T, class Read>
bool optional_record(const Record& o, std::string_view key, Read read, std::optional<T>& out, std::string& fault) {
  // The reader is called only for a value that is there. It may be any callable that takes the
  // JSON and gives a result, so readers from this file and relay::read_fleet_result both fit.
  const Json* value = o.non_null(key);
  if (value == nullptr) return true;
  auto record = read(*value);
  if (!record) {
    // The nested reader's text is passed on unchanged, so the message tells of the inner record
    // and not of the field that holds it.
    fault = std::move(record).error();
    return false;
  }
  out = std::move(*record);
  return true;
}

Result<client::AgentBackupProgress, std::string> read_progress(const Json& v) {
  // Each key stands in this list and again in the chain of reads below. A field that is added,
  // renamed or dropped has to change in both places.
  return json::read_record<client::AgentBackupProgress>(
      v, "backupProgress",
      {"phase", "sourceIndex", "sourceCount", "filesScanned", "totalFiles", "bytesScanned", "totalBytes", "objectsPrepared",
       "totalObjects", "objectsUploaded", "objectsReused", "bytesUploaded", "resumedPreparation", "lastProgressAt",
       "elapsedSeconds"},
      [](const Record& o, client::AgentBackupProgress& p, std::string& fault) {
        // The reads deliver 64-bit numbers while the record's two fields are 32 bits wide, so the
        // values stop here first. They start at zero because the chain below may end before it
        // reaches them.
        std::uint64_t index = 0;
        std::uint64_t count = 0;
        // The chain stops at the first read that fails, so fault describes the first bad field in
        // the order written here, whatever the order in the fixture.
        const bool read = take(o.text("phase"), p.phase, fault) && take(o.whole_number("sourceIndex", kMax32), index, fault) &&
                          take(o.whole_number("sourceCount", kMax32), count, fault) &&
                          take(o.whole_number("filesScanned", kMax64), p.files_scanned, fault) &&
                          take(o.whole_number("totalFiles", kMax64), p.total_files, fault) &&
                          take(o.whole_number("bytesScanned", kMax64), p.bytes_scanned, fault) &&
                          take(o.whole_number("totalBytes", kMax64), p.total_bytes, fault) &&
                          take(o.whole_number("objectsPrepared", kMax64), p.objects_prepared, fault) &&
                          take(o.whole_number("totalObjects", kMax64), p.total_objects, fault) &&
                          take(o.whole_number("objectsUploaded", kMax64), p.objects_uploaded, fault) &&
                          take(o.whole_number("objectsReused", kMax64), p.objects_reused, fault) &&
                          take(o.whole_number("bytesUploaded", kMax64), p.bytes_uploaded, fault) &&
                          take(o.boolean("resumedPreparation"), p.resumed_preparation, fault) &&
                          take(o.text("lastProgressAt"), p.last_progress_at, fault) &&
                          optional_number(o, "elapsedSeconds", kMax64, p.elapsed_seconds, fault);
        // Runs after a failed chain too, where it stores zeros or values already read; returning
        // read is what reports the failure.
        p.source_index = static_cast<std::uint32_t>(index);
        p.source_count = static_cast<std::uint32_t>(count);
        return read;
      });
}

Result<state::AgentVerificationEvidence, std::string> read_evidence(const Json& v) {
  return json::read_record<state::AgentVerificationEvidence>(
      v, "verificationEvidence",
      {"schema", "agentDeviceId", "repositoryId", "commitId", "verifiedAt", "filesVerified", "directoriesVerified",
       "chunksVerified", "plaintextBytesVerified", "errors", "protectionStatus", "ackStatus"},
      [](const Record& o, state::AgentVerificationEvidence& e, std::string& fault) {
        // Unlike the progress record, this one has no optional field: a fixture with evidence must
        // give all of it, including zeros for counts such as errors.
        return take(o.text("schema"), e.schema, fault) && take(o.text("agentDeviceId"), e.agent_device_id, fault) &&
               take(o.text("repositoryId"), e.repository_id, fault) && take(o.text("commitId"), e.commit_id, fault) &&
               take(o.text("verifiedAt"), e.verified_at, fault) &&
               take(o.whole_number("filesVerified", kMax64), e.files_verified, fault) &&
               take(o.whole_number("directoriesVerified", kMax64), e.directories_verified, fault) &&
               take(o.whole_number("chunksVerified", kMax64), e.chunks_verified, fault) &&
               take(o.whole_number("plaintextBytesVerified", kMax64), e.plaintext_bytes_verified, fault) &&
               take(o.whole_number("errors", kMax64), e.errors, fault) &&
               take(o.text("protectionStatus"), e.protection_status, fault) && take(o.text("ackStatus"), e.ack_status, fault);
      });
}

Result<client::TargetAgentStatus, std::string> read_agent(const Json& v) {
  return json::read_record<client::TargetAgentStatus>(
      v, "agent",
      {"deviceId", "online", "lastContactAt", "productVersion", "latestVersion", "updateAvailable", "awaitingRepositoryKey",
       "supportsFleetControl", "scheduleIntervalMinutes", "backupProgress", "verificationEvidence", "lastFleetResult",
       "lastFleetResultReceiptSequence", "lastFleetResultReceivedAt"},
      [](const Record& o, client::TargetAgentStatus& a, std::string& fault) {
        // Optional parts may be absent, but a part that is given must be complete. A null
        // backupProgress leaves the agent without progress, whereas one without its phase makes
        // the agent fail, and with it the whole status.
        return take(o.text("deviceId"), a.device_id, fault) && take(o.boolean("online"), a.online, fault) &&
               take(o.optional_text("lastContactAt"), a.last_contact_at, fault) &&
               take(o.optional_text("productVersion"), a.product_version, fault) &&
               take(o.optional_text("latestVersion"), a.latest_version, fault) &&
               take(o.boolean("updateAvailable"), a.update_available, fault) &&
               take(o.boolean("awaitingRepositoryKey"), a.awaiting_repository_key, fault) &&
               take(o.boolean("supportsFleetControl"), a.supports_fleet_control, fault) &&
               optional_number(o, "scheduleIntervalMinutes", kMax32, a.schedule_interval_minutes, fault) &&
               optional_record(o, "backupProgress", read_progress, a.backup_progress, fault) &&
               optional_record(o, "verificationEvidence", read_evidence, a.verification_evidence, fault) &&
               optional_record(o, "lastFleetResult", relay::read_fleet_result, a.last_fleet_result, fault) &&
               optional_number(o, "lastFleetResultReceiptSequence", kMax64, a.last_fleet_result_receipt_sequence, fault) &&
               take(o.optional_text("lastFleetResultReceivedAt"), a.last_fleet_result_received_at, fault);
      });
}

Result<repository::RemoteSnapshotSummary, std::string> read_summary(const Json& v) {
  return json::read_record<repository::RemoteSnapshotSummary>(
      v, "recovery point", {"commitId", "createdAt", "files", "directories", "plaintextBytes"},
      [](const Record& o, repository::RemoteSnapshotSummary& s, std::string& fault) {
        // The three counts may use the full 64-bit range, and none of the fields may be left out.
        return take(o.text("commitId"), s.commit_id, fault) && take(o.text("createdAt"), s.created_at, fault) &&
               take(o.whole_number("files", kMax64), s.files, fault) &&
               take(o.whole_number("directories", kMax64), s.directories, fault) &&
               take(o.whole_number("plaintextBytes", kMax64), s.plaintext_bytes, fault);
      });
}

// The page does not read an entry's time; a fixture may leave it out.
Result<repository::RemoteSnapshotEntry, std::string> read_entry(const Json& v) {
  return json::read_record<repository::RemoteSnapshotEntry>(
      v, "entry", {"relativePath", "name", "kind", "plaintextBytes", "modifiedUnixNanos"},
      [](const Record& o, repository::RemoteSnapshotEntry& e, std::string& fault) {
        // Zero stands for a time that was left out. The test below looks for the key itself, so a
        // key that is present is read as a number even when its value is null.
        std::uint64_t nanos = 0;
        const bool read = take(o.text("relativePath"), e.relative_path, fault) && take(o.text("name"), e.name, fault) &&
                          take(o.text("kind"), e.kind, fault) &&
                          take(o.whole_number("plaintextBytes", kMax64), e.plaintext_bytes, fault) &&
                          (o.find("modifiedUnixNanos") == nullptr ||
                           take(o.whole_number("modifiedUnixNanos", std::numeric_limits<std::int64_t>::max()), nanos, fault));
        // The record keeps a signed number. The read is bounded by the largest signed 64-bit
        // value, so this cast cannot turn a late time into a negative one.
        e.modified_unix_nanos = static_cast<std::int64_t>(nanos);
        return read;
      });
}

// A fleet result as the relay reads it, and the time the relay observed it.
Result<Json, std::string> desktop_fleet_result(const Json& ok) {
  const auto observed = ok.is_object() ? ok.find("serverObservedAt") : ok.end();
  // The object test comes first, so the iterator is compared and followed only when the answer is
  // an object. An answer whose serverObservedAt is missing or is a number ends here.
  if (!ok.is_object() || observed == ok.end() || !observed->is_string()) {
    return err(std::string("A scripted fleet answer holds serverObservedAt as text."));
  }
  remote::DesktopFleetResult answer;
  answer.server_observed_at = observed->get<std::string>();
  // The fixture is const, so a copy is cut down. The observed time belongs to the desktop's
  // wrapper and not to the fleet result, and is removed before the relay's reader sees the record.
  Json result = ok;
  result.erase("serverObservedAt");
  auto read = relay::read_fleet_result(result);
  if (!read) return err(std::move(read).error());
  answer.result = std::move(*read);
  return answer.to_json();
}

template <class Read>
Result<Json, std::string> each(const Json& list, Read read) {
  if (!list.is_array()) return err(std::string("The scripted answer must be a list."));
  // Begun as an array so that an empty list gives an empty list and not null.
  Json out = Json::array();
  for (const Json& item : list) {
    auto record = read(item);
    // One bad item fails the whole answer; items read before it are dropped. Good items keep the
    // order of the fixture.
    if (!record) return err(std::move(record).error());
    out.push_back(record->to_json());
  }
  return out;
}

Result<Json, std::string> read_status(const Json& v) {
  auto status = json::read_record<remote::RemoteTargetStatus>(
      v, "remote target status",
      {"enrolled", "online", "receiverReady", "targetVersion", "repositoryId", "repositoryPath", "committedRecoveryPoints",
       "protectedAgents", "latestCommitId", "storageBytes", "agents", "message"},
      [](const Record& o, remote::RemoteTargetStatus& s, std::string& fault) {
        // The same first-fault rule as in the readers above, written with negated reads so that
        // the list of agents can be handled afterwards.
        if (!take(o.boolean("enrolled"), s.enrolled, fault) || !take(o.boolean("online"), s.online, fault) ||
            !take(o.boolean("receiverReady"), s.receiver_ready, fault) ||
            !take(o.optional_text("targetVersion"), s.target_version, fault) ||
            !take(o.optional_text("repositoryId"), s.repository_id, fault) ||
            !take(o.optional_text("repositoryPath"), s.repository_path, fault) ||
            !take(o.whole_number("committedRecoveryPoints", kMax64), s.committed_recovery_points, fault) ||
            !take(o.whole_number("protectedAgents", kMax64), s.protected_agents, fault) ||
            !take(o.optional_text("latestCommitId"), s.latest_commit_id, fault) ||
            !take(o.whole_number("storageBytes", kMax64), s.storage_bytes, fault) ||
            !take(o.text("message"), s.message, fault)) {
          return false;
        }
        const Json* agents = o.find("agents");
        // The list itself is required: a target without agents needs an empty list, while a
        // missing or null one is a fault.
        if (agents == nullptr || !agents->is_array()) {
          fault = "The remote target status's agents must be a list.";
          return false;
        }
        for (const Json& item : *agents) {
          auto agent = read_agent(item);
          if (!agent) {
            // The agent's own message is handed up, so a fault deep in its progress or evidence
            // reaches the caller in the words of the reader that found it.
            fault = std::move(agent).error();
            return false;
          }
          s.agents.push_back(std::move(*agent));
        }
        return true;
      });
  if (!status) return err(std::move(status).error());
  // Writing the record out again is the point of the exercise: the answer takes its keys and their
  // form from the record's writer.
  return status->to_json();
}

// The invitation the page shows and copies: one text.
Result<Json, std::string> read_invitation(const Json& v) {
  if (!v.is_string()) return err(std::string("A scripted agent invitation is a text."));
  return v;
}

}  // namespace

Result<Json, std::string> through_writers(std::string_view command, const Json& ok) {
  // These commands answer with the same status record, so one reader serves them all.
  if (command == "get_remote_target_status" || command == "enroll_remote_target" || command == "sync_remote_target") {
    return read_status(ok);
  }
  if (command == "verify_remote_snapshot") {
    auto record = core::read_verification_record(ok);
    if (!record) return err(std::move(record).error());
    return core::to_json(*record);
  }
  if (command == "create_remote_agent_invitation") return read_invitation(ok);
  if (command == "execute_agent_fleet_command") return desktop_fleet_result(ok);
  if (command == "list_remote_snapshots") return each(ok, read_summary);
  if (command == "list_remote_snapshot_entries") return each(ok, read_entry);
  if (command == "configure_remote_replica" || command == "sync_remote_replica") {
    // This parser takes text, so the fixture is first written out as compact JSON and then parsed
    // again by the settings' own rules.
    auto settings = remote::parse_remote_replica_settings(json::to_compact(ok));
    if (!settings) return err(std::move(settings).error());
    return settings->to_json();
  }
  // Other answers pass through without any check. A command that gains a typed record needs its
  // own branch above, or its fixtures could drift from the writer unnoticed.
  return ok;
}

}  // namespace vyr::testhost
