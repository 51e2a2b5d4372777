// fleet-results.json: both file forms, the reader's rules, the merge rule
// with its renumbering and its bound, each agent's latest result, and the
// file's bytes against Python's json.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "vyr/common/json.hpp"
#include "vyr/remote/fleet_history.hpp"
#include "vyr/remote/private_files.hpp"

namespace vyr::remote {
namespace {

using json::Json;

// Every field except the command, the status and the agent is fixed, so two calls with the same
// arguments give equal results and whole histories can be compared with EXPECT_EQ. The message
// follows the status: "failed" gives "Backup failed."
relay::FleetResult result_of(const std::string& command, const std::string& status,
                             const std::string& agent = "dev_agent_history_000000") {
  relay::FleetResult r;
  r.schema = "vyr.fleet-result.v1";
  r.command_id = command;
  r.repository_id = "repo_history_0001";
  r.agent_device_id = agent;
  r.target_device_id = "dev_target_history_00000";
  r.completed_at = "2026-03-01T10:00:00Z";
  r.action = "start-backup";
  r.status = status;
  r.message = "Backup " + status + ".";
  r.current_version = "0.4.0";
  r.configured_sources = {"/Users/a"};
  r.directories = {{"/Users/a/Documents", "Documents", true}};
  return r;
}

// The number is padded to eight digits, so cmd(7) is "cmd_history_00000007". That is 20 characters
// and the closing null, well inside the 32-byte buffer.
std::string cmd(int n) {
  char id[32];
  std::snprintf(id, sizeof id, "cmd_history_%08d", n);
  return id;
}

// Without received_at the record has no receipt time. That is a valid state and differs from a
// receivedAt of null in the file, which the reader refuses.
ObservedFleetResult observed(std::uint64_t sequence, const std::string& command, const std::string& status,
                             std::optional<std::string> received_at = std::nullopt) {
  return ObservedFleetResult{sequence, std::move(received_at), result_of(command, status)};
}

// The conversion's result is dereferenced unchecked, so pass only histories that
// fleet_result_history_json can convert. It does convert some that the reader refuses or reorders,
// such as 65 results or sequences out of order, and the tests below rely on that.
std::string history_text(const FleetResultHistory& history) {
  return json::to_file_form(*fleet_result_history_json(history));
}

// Lists the receipt sequences in stored order, without sorting, so a comparison checks the order
// of the records as well as their numbers.
std::vector<std::uint64_t> sequences(const FleetResultHistory& h) {
  std::vector<std::uint64_t> out;
  for (const auto& o : h.results) out.push_back(o.receipt_sequence);
  return out;
}
std::vector<std::string> commands(const FleetResultHistory& h) {
  std::vector<std::string> out;
  for (const auto& o : h.results) out.push_back(o.result.command_id);
  return out;
}

// Starts from one history that the reader accepts and breaks it in a different way for each row.
// The accepted case comes first, because a refusal proves nothing if the base is already invalid.
TEST(FleetResultHistory, TheReaderRefusesEveryBrokenRule) {
  // Sequences 1 and 3 with a next of 4 leave a gap at 2, which is allowed: sequences have to be
  // distinct, at least 1 and below next. One record has a receipt time and one has none, so both
  // shapes are covered.
  const FleetResultHistory good{std::string(kFleetResultHistorySchema), 4,
                                {observed(1, cmd(1), "completed", "2026-03-01T10:00:00+02:00"),
                                 observed(3, cmd(2), "accepted")}};
  ASSERT_TRUE(parse_fleet_result_history(history_text(good)).ok());
  // Whitespace after the closing brace is accepted, while the "x" in the row "text after the
  // object" is not.
  EXPECT_EQ(*parse_fleet_result_history(history_text(good) + " \n\t"), good);

  // Each call builds a new tree from good, so a change made for one row can't leak into the next.
  const auto edited = [&](auto change) {
    Json tree = *fleet_result_history_json(good);
    change(tree);
    return json::to_file_form(tree);
  };
  // Next is 66, above the last sequence of 65, and the sequences are distinct, so the count of 65
  // is what breaks the rules here; 64 is the most a history holds.
  FleetResultHistory full = good;
  full.next_receipt_sequence = 66;
  full.results.clear();
  for (int i = 1; i <= 65; ++i) full.results.push_back(observed(i, cmd(i), "completed"));
  // Some rows sit right at a limit: a sequence of 4 equals next and is refused where 3 was
  // accepted, and 4.0 has the right value but the wrong number type. The repeated key is written
  // as plain text because a Json tree can't hold the same key twice.
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"next 0", edited([](Json& t) { t["nextReceiptSequence"] = 0; })},
      {"next 2^53", edited([](Json& t) { t["nextReceiptSequence"] = 9'007'199'254'740'992ull; })},
      {"next as a float", edited([](Json& t) { t["nextReceiptSequence"] = 4.0; })},
      {"65 results", history_text(full)},
      {"two of one sequence", edited([](Json& t) { t["results"][1]["receiptSequence"] = 1; })},
      {"a sequence equal to next", edited([](Json& t) { t["results"][1]["receiptSequence"] = 4; })},
      {"sequence 0", edited([](Json& t) { t["results"][0]["receiptSequence"] = 0; })},
      {"receivedAt not RFC 3339", edited([](Json& t) { t["results"][0]["receivedAt"] = "2026-03-01 10:00"; })},
      {"receivedAt null", edited([](Json& t) { t["results"][0]["receivedAt"] = nullptr; })},
      {"another schema", edited([](Json& t) { t["schema"] = "vyr.desktop-fleet-result-history.v2"; })},
      {"a field of another name", edited([](Json& t) { t["note"] = "x"; })},
      {"a stored record with another field", edited([](Json& t) { t["results"][0]["note"] = "x"; })},
      {"a result with another field", edited([](Json& t) { t["results"][0]["result"]["note"] = "x"; })},
      {"results missing", edited([](Json& t) { t.erase("results"); })},
      {"a repeated key", "{\"schema\":\"vyr.desktop-fleet-result-history.v1\",\"nextReceiptSequence\":1,"
                         "\"nextReceiptSequence\":1,\"results\":[]}"},
      {"text after the object", history_text(good) + "x"},
      {"neither form", "\"history\""},
      {"an array with a bad record", "[{\"schema\":\"vyr.fleet-result.v1\"}]"},
  };
  // Every broken rule gives the same sentence, so the row's name is what tells a failing case
  // apart.
  for (const auto& row : rows) {
    auto read = parse_fleet_result_history(row.text);
    ASSERT_FALSE(read.ok()) << row.name;
    EXPECT_EQ(read.error(), "VYR fleet result history is invalid.") << row.name;
  }
}

TEST(FleetResultHistory, AStoredHistoryIsAnsweredInReceiptOrder) {
  // The records are stored as 7 and then 2. The reader takes that order as valid and sorts it,
  // rather than refusing the file.
  FleetResultHistory shuffled{std::string(kFleetResultHistorySchema), 9,
                              {observed(7, cmd(7), "completed"), observed(2, cmd(2), "failed")}};
  auto read = parse_fleet_result_history(history_text(shuffled));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(sequences(*read), (std::vector<std::uint64_t>{2, 7}));
  EXPECT_FALSE(read->results[0].received_at.has_value());
}

TEST(FleetResultHistory, TheOlderArrayFormIsNumberedInArrayOrder) {
  // The older form is a bare array of results with no sequences, receipt times or next counter, so
  // the reader has to supply the numbers itself.
  Json array = Json::array();
  for (int i = 1; i <= 70; ++i) array.push_back(*relay::fleet_result_json(result_of(cmd(i), "completed")));
  auto read = parse_fleet_result_history(json::to_compact(array));
  ASSERT_TRUE(read.ok()) << read.error();
  // Of 70 entries the last 64 stay: 70 - 64 = 6 are dropped from the front, which makes cmd(7) the
  // first. The dropped ones use up no numbers, so cmd(7) gets 1, the last gets 64 and next is 65.
  ASSERT_EQ(read->results.size(), 64u);
  EXPECT_EQ(read->results.front().result.command_id, cmd(7));
  EXPECT_EQ(read->results.front().receipt_sequence, 1u);
  EXPECT_EQ(read->results.back().receipt_sequence, 64u);
  EXPECT_EQ(read->next_receipt_sequence, 65u);
  for (const auto& o : read->results) EXPECT_FALSE(o.received_at.has_value());

  // The merge rule applies in array order: a final answer keeps its place
  // against a later "accepted"; a later final answer replaces an earlier one.
  Json mixed = Json::array({*relay::fleet_result_json(result_of(cmd(1), "completed")),
                            *relay::fleet_result_json(result_of(cmd(1), "accepted")),
                            *relay::fleet_result_json(result_of(cmd(2), "accepted")),
                            *relay::fleet_result_json(result_of(cmd(2), "failed"))});
  auto merged = parse_fleet_result_history(json::to_compact(mixed));
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(commands(*merged), (std::vector<std::string>{cmd(1), cmd(2)}));
  // cmd(1) takes 1, and its later "accepted" is ignored without using a number. The "accepted" of
  // cmd(2) takes 2 and the "failed" that replaces it takes 3, so 2 is left as a gap and next is 4.
  EXPECT_EQ(sequences(*merged), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(merged->results[1].result.status, "failed");
  EXPECT_EQ(merged->next_receipt_sequence, 4u);
}

TEST(FleetResultHistory, TheMergeRuleByStatus) {
  // A stored result gives way to a newer one of the same command unless the stored one is final
  // and the newer one is only "accepted". One final status may replace another, in either
  // direction.
  const struct {
    const char* stored;
    const char* incoming;
    bool replaced;
  } rows[] = {
      {"completed", "accepted", false},
      {"failed", "accepted", false},
      {"accepted", "completed", true},
      {"accepted", "accepted", true},
      {"completed", "failed", true},
      {"failed", "completed", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.stored) + " then " + row.incoming);
    // The command under test is stored first, with 2, and another one follows with 5. A
    // replacement therefore shows up as a move to the end, not just as changed contents.
    FleetResultHistory h{
        std::string(kFleetResultHistorySchema),
        6,
        {observed(2, cmd(1), row.stored, "2026-03-01T10:00:00+00:00"), observed(5, cmd(2), "completed")}};
    // merge_fleet_result changes the history in place, so the earlier state has to be copied
    // before the call.
    const FleetResultHistory before = h;
    const ObservedFleetResult answer = merge_fleet_result(h, result_of(cmd(1), row.incoming), "2026-03-02T08:00:00-05:00");
    // A replacement counts as a new receipt: the old record goes, the new one is appended with the
    // next number, 6, and the counter moves to 7. The answer equals the record just stored, with
    // the new receipt time.
    if (row.replaced) {
      EXPECT_EQ(commands(h), (std::vector<std::string>{cmd(2), cmd(1)}));
      EXPECT_EQ(sequences(h), (std::vector<std::uint64_t>{5, 6}));
      EXPECT_EQ(h.next_receipt_sequence, 7u);
      EXPECT_EQ(answer, h.results.back());
      EXPECT_EQ(answer.received_at, "2026-03-02T08:00:00-05:00");
      EXPECT_EQ(answer.result.status, row.incoming);
    } else {
      // The whole history stays as it was, the counter included. The caller gets back the stored
      // final result, not the "accepted" it passed in.
      EXPECT_EQ(h, before);
      EXPECT_EQ(answer, before.results.front());
    }
  }
}

TEST(FleetResultHistory, TheCounterRenumbersAtItsEndAndTheOldestGoBeyond64) {
  // The counter already stands at its maximum and the stored sequences have wide gaps. Renumbering
  // closes the gaps but keeps the order: the three records become 1, 2 and 3, the new one gets 4
  // and next is 5.
  FleetResultHistory h{std::string(kFleetResultHistorySchema), kMaxReceiptSequence,
                       {observed(10, cmd(1), "completed"), observed(kMaxReceiptSequence - 7, cmd(2), "completed"),
                        observed(kMaxReceiptSequence - 1, cmd(3), "completed")}};
  merge_fleet_result(h, result_of(cmd(4), "completed"), "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(commands(h), (std::vector<std::string>{cmd(1), cmd(2), cmd(3), cmd(4)}));
  EXPECT_EQ(sequences(h), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(h.next_receipt_sequence, 5u);

  // The 65th merge pushes out the oldest record, cmd(1), and leaves 64. Going over the bound does
  // not renumber: the newest keeps 65 and next is 66.
  FleetResultHistory full;
  for (int i = 1; i <= 64; ++i) merge_fleet_result(full, result_of(cmd(i), "completed"), "2026-03-01T10:00:00+00:00");
  merge_fleet_result(full, result_of(cmd(65), "completed"), "2026-03-01T10:00:00+00:00");
  ASSERT_EQ(full.results.size(), 64u);
  EXPECT_EQ(full.results.front().result.command_id, cmd(2));
  EXPECT_EQ(full.results.back().receipt_sequence, 65u);
  EXPECT_EQ(full.next_receipt_sequence, 66u);
}

TEST(FleetResultHistory, EachAgentGetsItsLatestResult) {
  // dev_a has two records, and the later one has no receipt time. That shows whether the time is
  // taken from the same record as the result or left over from the older one.
  FleetResultHistory h{std::string(kFleetResultHistorySchema), 9,
                       {ObservedFleetResult{3, "2026-03-01T10:00:00+00:00", result_of(cmd(1), "completed", "dev_a")},
                        ObservedFleetResult{5, std::nullopt, result_of(cmd(2), "failed", "dev_a")},
                        ObservedFleetResult{8, "2026-03-01T11:00:00+00:00", result_of(cmd(3), "completed", "dev_b")}}};
  std::vector<client::TargetAgentStatus> agents(3);
  agents[0].device_id = "dev_a";
  agents[1].device_id = "dev_c";
  agents[1].last_fleet_result = result_of(cmd(9), "completed", "dev_c");  // the relay client's, replaced
  agents[2].device_id = "dev_b";
  // Agents are matched by device id, not by position: the list has dev_c between the two that have
  // records.
  attach_fleet_results(agents, h);
  EXPECT_EQ(agents[0].last_fleet_result->command_id, cmd(2));
  EXPECT_EQ(agents[0].last_fleet_result_receipt_sequence, 5u);
  EXPECT_FALSE(agents[0].last_fleet_result_received_at.has_value());
  // dev_c has no record in the history, so all three fields must be empty, including the result
  // that was set before the call.
  EXPECT_FALSE(agents[1].last_fleet_result || agents[1].last_fleet_result_receipt_sequence ||
               agents[1].last_fleet_result_received_at);
  EXPECT_EQ(agents[2].last_fleet_result_received_at, "2026-03-01T11:00:00+00:00");
}

TEST(FleetResultHistory, TheFileIsWhatPythonWritesAndAMissingOneIsEmpty) {
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  // Both fleet_results_path and load_fleet_result_history find the file through this variable, so
  // it has to be set before either is called.
  env.set("XDG_DATA_HOME", dir.path().string());
  auto path = fleet_results_path();
  ASSERT_TRUE(path.ok()) << path.error();
  // A file that does not exist reads as an empty history and not as an error, so a first start
  // needs no special case.
  auto empty = load_fleet_result_history();
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, FleetResultHistory{});

  FleetResultHistory h = *empty;
  merge_fleet_result(h, result_of(cmd(1), "completed"), "2026-03-01T10:00:00.5+01:00");
  EXPECT_EQ(h.results.front().receipt_sequence, 1u);
  ASSERT_TRUE(write_remote_private_json(*path, *fleet_result_history_json(h)).ok());
  const std::string bytes = test_support::read_file(*path);
  // Python loads the file just written and prints it again with an indent of 2 and no newline at
  // the end. Equal bytes confirm spacing, escapes and the missing newline; the key order comes
  // from the file itself, so this comparison does not check it.
  const std::string reference = testing::python(
      dir, "import json\nprint(json.dumps(json.load(open('" + path->string() + "')), indent=2), end='')\n");
  EXPECT_EQ(bytes, reference);
  EXPECT_EQ(Json::parse(bytes)["nextReceiptSequence"], 2);
  // Reading the file back gives an equal history, with the half second and the +01:00 offset of
  // the receipt time kept as text.
  auto again = load_fleet_result_history();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, h);
}

}  // namespace
}  // namespace vyr::remote
