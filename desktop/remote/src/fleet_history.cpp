/*
 * Keeps a bounded history of fleet results, ordered by a receipt sequence that grows with each
 * stored result. Loading reads a private file and accepts two JSON forms, an object with explicit
 * sequences or a bare array that gets numbered on the way in. Merging changes only the history in
 * memory; the caller encodes it with fleet_result_history_json and writes it out. Both the array
 * reader and the merge keep one entry per command, and the entries can then be attached to agents
 * as their latest result.
 */
#include "vyr/remote/fleet_history.hpp"

#include <algorithm>

#include "vyr/common/json_record.hpp"
#include "vyr/common/time.hpp"
#include "vyr/remote/private_files.hpp"
#include "vyr/state/state_directory.hpp"

namespace vyr::remote {
namespace {

using json::Json;
using json::Record;
using json::take;

constexpr const char* kInvalid = "VYR fleet result history is invalid.";

// Reads one entry of the object form. Its detailed faults do not reach the user, because
// read_object_form replaces them with the one general sentence.
Result<ObservedFleetResult, std::string> read_observed(const Json& value) {
  auto opened = Record::open(value, "ObservedFleetResult", {"receiptSequence", "receivedAt", "result"});
  if (!opened) return err(std::move(opened).error());
  ObservedFleetResult out;
  std::string fault;
  const Json* result = nullptr;
  // The conditions short-circuit, so fault holds the message of the first member that failed.
  if (!take(opened->whole_number("receiptSequence", UINT64_MAX), out.receipt_sequence, fault) ||
      !take(opened->optional_member("receivedAt"), result, fault)) {
    return err(std::move(fault));
  }
  // A null pointer here means that the member is absent, which is allowed; the array form produces
  // entries without a time as well. The same pointer is reused below for the required "result"
  // member.
  if (result != nullptr) {
    // Present means a text: a null is no time stamp either.
    if (!result->is_string()) return err(std::string(kInvalid));
    out.received_at = result->get<std::string>();
  }
  if (!take(opened->member("result"), result, fault)) return err(std::move(fault));
  auto read = relay::read_fleet_result(*result);
  if (!read) return err(std::move(read).error());
  out.result = std::move(read).value();
  return out;
}

// The sort is stable, so entries with equal sequences keep their order until the reader's
// duplicate check refuses them.
void sort_by_receipt(std::vector<ObservedFleetResult>& results) {
  std::stable_sort(results.begin(), results.end(), [](const ObservedFleetResult& a, const ObservedFleetResult& b) {
    return a.receipt_sequence < b.receipt_sequence;
  });
}

// Checks the whole object before returning it, so one bad entry rejects the entire history instead
// of being dropped.
Result<FleetResultHistory, std::string> read_object_form(const Json& value) {
  const std::string invalid = kInvalid;
  auto opened = Record::open(value, "FleetResultHistory", {"schema", "nextReceiptSequence", "results"});
  if (!opened) return err(invalid);
  FleetResultHistory history;
  std::string fault;
  const Json* results = nullptr;
  if (!take(opened->text("schema"), history.schema, fault) ||
      !take(opened->whole_number("nextReceiptSequence", kMaxReceiptSequence), history.next_receipt_sequence, fault) ||
      !take(opened->array("results"), results, fault)) {
    return err(invalid);
  }
  if (history.schema != kFleetResultHistorySchema || history.next_receipt_sequence < 1 ||
      results->size() > kMaxObservedFleetResults) {
    return err(invalid);
  }
  for (const Json& item : *results) {
    auto observed = read_observed(item);
    if (!observed) return err(invalid);
    // Each stored sequence must lie below the next one to hand out, otherwise a later merge could
    // issue a number already in use. With nextReceiptSequence 5, entries may carry 1 to 4.
    if (observed->receipt_sequence < 1 || observed->receipt_sequence >= history.next_receipt_sequence) {
      return err(invalid);
    }
    if (observed->received_at && !time::parse_rfc3339(*observed->received_at)) return err(invalid);
    history.results.push_back(std::move(observed).value());
  }
  sort_by_receipt(history.results);
  // Comparing neighbours finds all duplicates only because the entries have just been sorted.
  for (std::size_t i = 1; i < history.results.size(); ++i) {
    if (history.results[i - 1].receipt_sequence == history.results[i].receipt_sequence) return err(invalid);
  }
  return history;
}

// Earlier releases kept a bare array of results; it is numbered in array
// order by the merge rule, the last 64 kept.
Result<FleetResultHistory, std::string> read_array_form(const Json& value) {
  std::vector<relay::FleetResult> records;
  records.reserve(value.size());
  for (const Json& item : value) {
    auto read = relay::read_fleet_result(item);
    if (!read) return err(std::string(kInvalid));
    records.push_back(std::move(read).value());
  }
  FleetResultHistory history;
  // The cut happens before entries of the same command are merged: 70 records with a bound of 64
  // give a skip of 6, and the result can still hold fewer than 64. All records were parsed above,
  // so a bad one among the skipped six also rejects the file.
  const std::size_t skip = records.size() > kMaxObservedFleetResults ? records.size() - kMaxObservedFleetResults : 0;
  for (std::size_t i = skip; i < records.size(); ++i) {
    relay::FleetResult& record = records[i];
    auto& stored = history.results;
    const auto same = std::find_if(stored.begin(), stored.end(), [&](const ObservedFleetResult& o) {
      return o.result.command_id == record.command_id;
    });
    // A final answer stays when an "accepted" for the same command comes later in the array; no
    // sequence is used up for the skipped record.
    if (same != stored.end() && same->result.status != "accepted" && record.status == "accepted") continue;
    // The older entry goes away so that the newer one is appended with a fresh, higher sequence.
    // Records for commands X, Y and X again, with a final status last, leave Y followed by the
    // final X.
    std::erase_if(stored, [&](const ObservedFleetResult& o) { return o.result.command_id == record.command_id; });
    // The bare array carries no receipt times, so the time stays unset rather than being made up.
    stored.push_back(ObservedFleetResult{history.next_receipt_sequence, std::nullopt, std::move(record)});
    ++history.next_receipt_sequence;
  }
  return history;
}

}  // namespace

Result<std::filesystem::path, std::string> fleet_results_path() {
  auto dir = state::config::default_state_directory();
  if (!dir) return err(dir.error().message());
  return *dir / "fleet-results.json";
}

// The top-level JSON type alone picks the form; any other type is refused like unreadable JSON.
Result<FleetResultHistory, std::string> parse_fleet_result_history(std::string_view bytes) {
  auto value = json::parse_strict(bytes);
  if (!value) return err(std::string(kInvalid));
  if (value->is_object()) return read_object_form(*value);
  if (value->is_array()) return read_array_form(*value);
  return err(std::string(kInvalid));
}

Result<FleetResultHistory, std::string> load_fleet_result_history(const std::filesystem::path& path) {
  auto bytes = read_private_bounded_file_with_hook(path, kMaxFleetResultHistoryBytes);
  if (!bytes) return err(std::move(bytes).error());
  // The reader reports a missing file as an empty optional, which starts a new history and is not
  // an error.
  if (!*bytes) return FleetResultHistory{};
  return parse_fleet_result_history(**bytes);
}

Result<FleetResultHistory, std::string> load_fleet_result_history() {
  auto path = fleet_results_path();
  if (!path) return err(std::move(path).error());
  return load_fleet_result_history(*path);
}

// Adds a result to the history and returns the entry that now stands for its command: the new one,
// or the kept final answer. The time is stored as given, so the caller has to check it first, as
// the fleet result keeper does; a bad one would make the reader refuse the saved file.
ObservedFleetResult merge_fleet_result(FleetResultHistory& history, const relay::FleetResult& result,
                                       std::string_view received_at) {
  auto& stored = history.results;
  const auto same = std::find_if(stored.begin(), stored.end(), [&](const ObservedFleetResult& o) {
    return o.result.command_id == result.command_id;
  });
  // A final answer is never replaced by a later "accepted".
  if (same != stored.end() && same->result.status != "accepted" && result.status == "accepted") return *same;
  std::erase_if(stored, [&](const ObservedFleetResult& o) { return o.result.command_id == result.command_id; });
  // Renumbers from 1 in receipt order when the counter reaches its bound, which keeps the order
  // and keeps the counter within what the reader accepts. Entries with sequences 3 and 9 become 1
  // and 2, and the next sequence is 3.
  if (history.next_receipt_sequence >= kMaxReceiptSequence) {
    sort_by_receipt(stored);
    for (std::size_t i = 0; i < stored.size(); ++i) stored[i].receipt_sequence = i + 1;
    history.next_receipt_sequence = stored.size() + 1;
  }
  // Held as a separate copy because the sort and the erase below move the stored elements.
  ObservedFleetResult appended{history.next_receipt_sequence, std::string(received_at), result};
  stored.push_back(appended);
  ++history.next_receipt_sequence;
  sort_by_receipt(stored);
  // After the sort the lowest sequences are in front, so the oldest receipts are dropped: 65
  // entries with a bound of 64 lose one.
  if (stored.size() > kMaxObservedFleetResults) {
    stored.erase(stored.begin(),
                 stored.begin() + static_cast<std::ptrdiff_t>(stored.size() - kMaxObservedFleetResults));
  }
  return appended;
}

// Gives each agent the result with the highest sequence that names its device. The three fields
// are cleared first, so an agent without a result in this history does not keep values from an
// earlier call.
void attach_fleet_results(std::vector<client::TargetAgentStatus>& agents, const FleetResultHistory& history) {
  for (client::TargetAgentStatus& agent : agents) {
    const ObservedFleetResult* latest = nullptr;
    for (const ObservedFleetResult& observed : history.results) {
      if (observed.result.agent_device_id != agent.device_id) continue;
      if (latest == nullptr || observed.receipt_sequence >= latest->receipt_sequence) latest = &observed;
    }
    agent.last_fleet_result.reset();
    agent.last_fleet_result_receipt_sequence.reset();
    agent.last_fleet_result_received_at.reset();
    if (latest == nullptr) continue;
    agent.last_fleet_result = latest->result;
    agent.last_fleet_result_receipt_sequence = latest->receipt_sequence;
    agent.last_fleet_result_received_at = latest->received_at;
  }
}

// Encodes the object form that read_object_form reads back. A single result that cannot be encoded
// yields nullopt for the whole history, so no partial file is written.
std::optional<Json> fleet_result_history_json(const FleetResultHistory& history) {
  Json results = Json::array();
  for (const ObservedFleetResult& observed : history.results) {
    auto result = relay::fleet_result_json(observed.result);
    if (!result) return std::nullopt;
    Json item = Json::object();
    item["receiptSequence"] = observed.receipt_sequence;
    // Left out when unset, since the reader accepts an absent receivedAt but refuses a null.
    if (observed.received_at) item["receivedAt"] = *observed.received_at;
    item["result"] = std::move(result).value();
    results.push_back(std::move(item));
  }
  Json out = Json::object();
  out["schema"] = history.schema;
  out["nextReceiptSequence"] = history.next_receipt_sequence;
  out["results"] = std::move(results);
  return out;
}

// Extends the relay's own JSON form of the result with the observation time, and passes on an
// encoding failure as nullopt.
std::optional<Json> desktop_fleet_result_json(const relay::FleetResult& result, std::string_view server_observed_at) {
  auto out = relay::fleet_result_json(result);
  if (!out) return std::nullopt;
  (*out)["serverObservedAt"] = std::string(server_observed_at);
  return std::move(out).value();
}

}  // namespace vyr::remote
