#pragma once
// fleet-results.json: the fleet results this desktop has received, each
// numbered in the order it arrived, at most 64; the rule by which a new
// result is merged; and the answer a fleet command gives the page.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/client/agent_status.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/relay/fleet_result.hpp"

namespace vyr::remote {

inline constexpr std::string_view kFleetResultHistorySchema = "vyr.desktop-fleet-result-history.v1";
inline constexpr std::size_t kMaxObservedFleetResults = 64;
// The largest receipt sequence JavaScript holds exactly (2^53 - 1).
inline constexpr std::uint64_t kMaxReceiptSequence = 9'007'199'254'740'991;

struct ObservedFleetResult {
  std::uint64_t receipt_sequence = 0;
  std::optional<std::string> received_at;  // the relay event's time, its own offset
  relay::FleetResult result;

  bool operator==(const ObservedFleetResult&) const = default;
};

struct FleetResultHistory {
  std::string schema = std::string(kFleetResultHistorySchema);
  std::uint64_t next_receipt_sequence = 1;
  std::vector<ObservedFleetResult> results;  // ascending receipt_sequence

  bool operator==(const FleetResultHistory&) const = default;
};

// The receiver state directory joined with "fleet-results.json".
Result<std::filesystem::path, std::string> fleet_results_path();

// The file's bytes: the history object, or the older bare array of
// results, converted in memory (the last 64, numbered 1, 2, ... in array
// order, without receivedAt). "VYR fleet result history is invalid." for
// anything else; a bad file is never repaired here.
Result<FleetResultHistory, std::string> parse_fleet_result_history(std::string_view bytes);

// Reads `path` through the private bounded reader; a missing file is the
// empty history.
Result<FleetResultHistory, std::string> load_fleet_result_history(const std::filesystem::path& path);
Result<FleetResultHistory, std::string> load_fleet_result_history();

// Adds `result` under the next receipt sequence, replacing the stored
// results of its command, unless a final answer is stored and the new one
// is only "accepted": then the stored one stays and is answered. Renumbers
// from 1 when the counter has reached 2^53 - 1; keeps the newest 64.
ObservedFleetResult merge_fleet_result(FleetResultHistory& history, const relay::FleetResult& result,
                                       std::string_view received_at);

// Each agent's latest stored result (the greatest receipt sequence of its
// device) as lastFleetResult, lastFleetResultReceiptSequence and
// lastFleetResultReceivedAt; all three absent when it has none.
void attach_fleet_results(std::vector<client::TargetAgentStatus>& agents, const FleetResultHistory& history);

// The file form's tree: schema, nextReceiptSequence, results (receivedAt
// left out when absent). None when a text is not valid UTF-8.
std::optional<json::Json> fleet_result_history_json(const FleetResultHistory& history);

// The page's record: the result's 21 fields (absent ones null), then
// serverObservedAt.
std::optional<json::Json> desktop_fleet_result_json(const relay::FleetResult& result,
                                                    std::string_view server_observed_at);

}  // namespace vyr::remote
