// The receiver against a misbehaving link and relay: a fault-injecting
// proxy stands between vyr-target and the fake relay. For each fault, what
// run-once answers (its status and its sentence or summary), what it
// rejected at the relay, what it published (each point verified), and that
// the next clean run-once publishes every good point. Time limits are
// shortened by the test builds' setting; the rule they stand for is the same.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "receiver_fixture.hpp"
#include "vyr/state/readiness.hpp"
#include "vyr/test_support/fault_proxy.hpp"

namespace vyr::receiver {
namespace {

using namespace vyr::receiver::testing;
using json::Json;
using std::chrono::steady_clock;

// Connect and stall limits well above a loaded machine's loopback round
// trip, in the shipped order (connect first); a whole-request limit that a
// 16 KB/s object download outlasts.
constexpr const char* kTimes = "connect=2000,request=3500,stall=2500,loop=10";
constexpr std::size_t kBigFile = 96 * 1024;  // some 6 s at 16 KB/s

class ReceiverFaults : public ReceiverFixture {
 protected:
  void SetUp() override {
    ReceiverFixture::SetUp();
    home_.env.emplace_back("VYR_TARGET_TEST_TIMES", kTimes);
    // Enrolled with the relay itself (its signed directory names its own
    // origins), then pointed at the proxy, as after a move of the service.
    config_ = enrolled();
    config_.api_origin = proxy_.api_origin();
    config_.connect_origin = proxy_.connect_origin();
    ASSERT_TRUE(client::config::save_atomic(state() / "config.json", config_).ok());
  }

  std::set<std::string> published() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(repository() / "commits")) {
      const std::string name = e.path().filename().string();
      out.insert(name.substr(0, name.size() - 5));  // without ".json"
    }
    return out;
  }

  void expect_verifies(const std::string& commit) {
    const Ran verified = home_.run(with_state({"verify", "--commit", commit}));
    EXPECT_EQ(verified.status, 0) << commit << ": " << verified.err;
    EXPECT_TRUE(verified.out.starts_with("Recovery Ready: ")) << verified.out;
  }

  std::vector<std::string> ids(const Json& list, const char* key) {
    std::vector<std::string> out;
    for (const Json& item : list) out.push_back(item.value(key, ""));
    return out;
  }

  test_support::FaultProxy proxy_{relay_};
  client::TargetConfig config_;
};

// A commit value with a listed key twice (its identifier readable), and one
// whose identifier itself is repeated (nothing names it).
std::string repeated_key_value(const std::string& id) {
  return R"({"id":")" + id + R"(","manifestId":"a","manifestId":"b","createdAt":"2026-03-01T10:00:00Z"})";
}
constexpr const char* kUnaddressable = R"({"id":"cmt_unaddressable_aaaaaaaaaaaaaaaa","id":"cmt_x","extra":{"k":1,"k":2}})";

TEST_F(ReceiverFaults, EveryFaultLeavesGoodPointsToTheNextCleanRun) {
  struct Row {
    const char* name;
    // Sets the fault up, given the point's first chunk's download path.
    std::function<void(test_support::FaultProxy&, const std::string& chunk_path)> fault;
    int status;
    std::string says;        // begins the standard error (failure) or is found in the summary line
    std::string also_err;    // found on standard error besides, when not empty
    std::size_t rejected_commits;
    bool published;          // the point is published by the faulty run itself
    bool big = false;        // the point carries a file that takes seconds at 16 KB/s
  };
  const std::string failed = "VYR Target: VYR service request failed: ";
  const std::string clean_summary = " 1 non-empty recovery point(s) protected (";
  const std::vector<Row> rows = {
      {"connections refused",
       [](test_support::FaultProxy& p, const std::string&) { p.mode("*", "refuse"); }, 1, failed, "", 0, false},
      {"connection reset at the pending list",
       [](test_support::FaultProxy& p, const std::string&) {
         p.rules(Json::array({{{"path", "/v1/relay/pending"}, {"fault", "reset"}}}));
       },
       1, failed, "", 0, false},
      {"black hole on the connect origin",
       [](test_support::FaultProxy& p, const std::string&) { p.mode("connect", "blackhole"); }, 1, failed, "", 0,
       false},
      {"download cut mid-body twice",
       [](test_support::FaultProxy& p, const std::string& chunk) {
         p.rules(Json::array({{{"path", chunk}, {"fault", "cut"}, {"times", 2}}}));
       },
       0, clean_summary, "", 0, true},
      {"download stalled mid-body once",
       [](test_support::FaultProxy& p, const std::string& chunk) {
         p.rules(Json::array({{{"path", chunk}, {"fault", "stall"}, {"times", 1}}}));
       },
       0, clean_summary, "", 0, true},
      {"downloads trickled at 16 KB/s",
       [](test_support::FaultProxy& p, const std::string&) {
         p.rules(Json::array({{{"path", "/v1/relay/objects/"}, {"fault", "trickle"}, {"rate", 16384}}}));
       },
       0, clean_summary, "", 0, true, true},
      {"502 with a body at the pending commits",
       [](test_support::FaultProxy& p, const std::string&) {
         p.rules(Json::array({{{"method", "GET"}, {"path", "/v1/relay/commits"},
                                      {"fault", "status"},
                                      {"status", 502},
                                      {"body", "<html><body>Bad gateway</body></html>"}}}));
       },
       1, failed + "VYR service returned HTTP 502", "", 0, false},
      {"503 without a body at the announcement",
       [](test_support::FaultProxy& p, const std::string&) {
         p.rules(Json::array({{{"path", "/v1/presence"}, {"fault", "status"}, {"status", 503}}}));
       },
       1, failed + "VYR service returned HTTP 503", "", 0, false},
      {"429 at the pending list",
       [](test_support::FaultProxy& p, const std::string&) {
         p.rules(Json::array({{{"path", "/v1/relay/pending"},
                                      {"fault", "status"},
                                      {"status", 429},
                                      {"headers", {{"Retry-After", "30"}}}}}));
       },
       1, failed + "VYR service returned HTTP 429", "", 0, false},
      {"garbage for the pending list",
       [](test_support::FaultProxy& p, const std::string&) {
         p.rules(Json::array({{{"path", "/v1/relay/pending"}, {"fault", "replace"}, {"body", "<html>oops"}}}));
       },
       1, "VYR Target: VYR service response is invalid", "", 0, false},
      {"the pending commits in the wrong shape",
       [](test_support::FaultProxy& p, const std::string&) {
         p.rules(
             Json::array({{{"method", "GET"}, {"path", "/v1/relay/commits"}, {"fault", "replace"}, {"body", R"({"commits":{}})"}}}));
       },
       1, "VYR Target: VYR service response is invalid", "", 0, false},
      {"wrong bytes with status 200",
       [](test_support::FaultProxy& p, const std::string& chunk) {
         p.rules(Json::array({{{"path", chunk}, {"fault", "flip"}}}));
       },
       0, " 0 invalid ciphertext object(s) rejected, 0 non-empty recovery point(s) protected",
       "VYR Target cycle left 1 ciphertext object(s) pending at the relay: the bytes received did not match the "
       "relay's listing in 5 attempts. 1 recovery point(s) that need them stay pending, neither rejected nor "
       "published, for a later cycle.",
       0, false},
      {"a value with a repeated key among good ones",
       [](test_support::FaultProxy& p, const std::string&) {
         p.rules(Json::array({{{"method", "GET"}, {"path", "/v1/relay/commits"},
                                      {"fault", "insert"},
                                      {"member", "commits"},
                                      {"items", Json::array({repeated_key_value("cmt_repeated_key_abcdefghijklmnop")})}}}));
       },
       0, " 1 invalid recovery point(s) rejected", "", 1, true},
      {"an unaddressable value among good ones",
       [](test_support::FaultProxy& p, const std::string&) {
         p.rules(Json::array(
             {{{"method", "GET"}, {"path", "/v1/relay/commits"}, {"fault", "insert"}, {"member", "commits"}, {"items", Json::array({kUnaddressable})}}}));
       },
       0, " 1 malformed recovery point(s) deferred fail-closed, 0 invalid recovery point(s) rejected", "", 0, true},
  };

  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    relay_.order("/reset-receive", Json::object());
    const std::string commit = upload_point(config_, ++n, false, 0, row.big ? kBigFile : 0);
    std::string chunk;
    const Json listed = relay_.receive_state()["objects"];
    for (const Json& o : listed) {
      if (o["kind"] == "chunk" && chunk.empty()) chunk = "/v1/relay/objects/" + o["contentId"].get<std::string>();
    }
    const std::set<std::string> before = published();
    row.fault(proxy_, chunk);
    const auto started = steady_clock::now();
    const Ran faulty = home_.run(with_state({"run-once"}));
    const auto took = steady_clock::now() - started;
    proxy_.reset();
    std::cout << "[ row ] " << row.name << ": status " << faulty.status << " in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
              << faulty.out << faulty.err;

    EXPECT_EQ(faulty.status, row.status) << faulty.err;
    if (row.status != 0) {
      EXPECT_TRUE(faulty.err.starts_with(row.says)) << faulty.err;
      EXPECT_EQ(faulty.out, "");
    } else {
      EXPECT_NE(faulty.out.find(row.says), std::string::npos) << faulty.out;
      EXPECT_TRUE(faulty.out.starts_with("VYR Target cycle complete: ")) << faulty.out;
    }
    if (!row.also_err.empty()) EXPECT_NE(faulty.err.find(row.also_err), std::string::npos) << faulty.err;
    // Nothing the agent sent is rejected for a fault that is not its own.
    const Json at_relay = relay_.receive_state();
    EXPECT_TRUE(at_relay["objectRejections"].empty()) << at_relay["objectRejections"].dump();
    EXPECT_EQ(at_relay["commitRejections"].size(), row.rejected_commits) << at_relay["commitRejections"].dump();
    for (const std::string& id : ids(at_relay["commitRejections"], "commitId")) EXPECT_NE(id, commit);
    std::set<std::string> now = published();
    EXPECT_EQ(now.contains(commit), row.published);
    for (const std::string& id : now) {
      if (!before.contains(id)) expect_verifies(id);
    }

    const Ran clean = home_.run(with_state({"run-once"}));
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.err, "");
    EXPECT_TRUE(clean.out.starts_with("VYR Target cycle complete: ")) << clean.out;
    EXPECT_TRUE(published().contains(commit));
    if (!row.published) expect_verifies(commit);
    // The clean run reads "ready": nothing of the fault lingers.
    auto readiness = state::readiness::load(state() / "readiness.json");
    ASSERT_TRUE(readiness.ok()) << readiness.error().message();
    EXPECT_EQ(readiness->status, "ready");
    EXPECT_TRUE(relay_.receive_state()["commits"].empty());
    EXPECT_TRUE(relay_.receive_state()["objects"].empty());
  }
}

// `run` as the service manager starts it, through three outages: it keeps
// running, publishes the point uploaded during each within 30 s of the
// recovery, reports the unaddressable value it meets throughout only once
// (so its readiness returns to "ready"), and a stop during a held request
// ends it at once with status 0.
TEST_F(ReceiverFaults, RunLoopThroughOutagesThenStop) {
  proxy_.rules(Json::array(
      {{{"method", "GET"}, {"path", "/v1/relay/commits"}, {"fault", "insert"}, {"member", "commits"}, {"items", Json::array({kUnaddressable})}}}));
  std::mutex mu;
  std::string out, err;
  Running run = start({"run"}, [&](process::Stream stream, std::string_view line) {
    std::lock_guard lock(mu);
    (stream == process::Stream::out ? out : err).append(line);
  });
  ASSERT_TRUE(run.child);
  auto& done = run.done;
  auto count = [&](const std::string& text, bool in_err) {
    std::lock_guard lock(mu);
    const std::string& where = in_err ? err : out;
    std::size_t n = 0;
    for (auto at = where.find(text); at != std::string::npos; at = where.find(text, at + 1)) ++n;
    return n;
  };
  // Waits (at most `limit`) until `ready` holds; the time it took.
  auto wait_for = [](const std::function<bool()>& ready, std::chrono::seconds limit) {
    const auto start = steady_clock::now();
    while (!ready() && steady_clock::now() - start < limit) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ready() ? std::optional(steady_clock::now() - start) : std::nullopt;
  };
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };

  int n = 0;
  const std::string first = upload_point(config_, ++n);
  ASSERT_TRUE(wait_for([&] { return published().contains(first); }, std::chrono::seconds(60)));

  struct Outage {
    const char* name;
    const char* origin;
    const char* mode;
    std::chrono::seconds held;
  };
  for (const Outage outage : {Outage{"connections refused", "*", "refuse", std::chrono::seconds(3)},
                              Outage{"black hole past the connect limit", "*", "blackhole", std::chrono::seconds(5)},
                              Outage{"the connect origin down", "connect", "refuse", std::chrono::seconds(3)}}) {
    SCOPED_TRACE(outage.name);
    const std::size_t failures = count("VYR Target cycle failed: ", true);
    proxy_.mode(outage.origin, outage.mode);
    const std::string commit = upload_point(config_, ++n);
    EXPECT_TRUE(wait_for([&] { return count("VYR Target cycle failed: ", true) > failures; }, std::chrono::seconds(60)));
    std::this_thread::sleep_for(outage.held);
    EXPECT_FALSE(published().contains(commit));
    proxy_.mode(outage.origin, "open");
    const auto recovered = wait_for([&] { return published().contains(commit); }, std::chrono::seconds(30));
    ASSERT_TRUE(recovered) << err;
    std::cout << "[ outage ] " << outage.name << ": published " << ms(*recovered) << " ms after the recovery\n";
    expect_verifies(commit);
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "run ended by itself";
  // The value nothing names was counted by one cycle alone: the readiness
  // of the later ones reads "ready".
  EXPECT_EQ(count(" 1 malformed recovery point(s) deferred fail-closed", false), 1u) << out << err;
  auto readiness = state::readiness::load(state() / "readiness.json");
  ASSERT_TRUE(readiness.ok()) << readiness.error().message();
  EXPECT_EQ(readiness->status, "ready");

  // A stop while the pending list's answer is held.
  proxy_.rules(Json::array({{{"path", "/v1/relay/pending"}, {"fault", "hold"}, {"holdMs", 60000}}}));
  const std::size_t seen = proxy_.log().size();
  ASSERT_TRUE(wait_for(
      [&] {
        const Json log = proxy_.log();
        for (std::size_t k = seen; k < log.size(); ++k) {
          if (log[k]["fault"] == "hold") return true;
        }
        return false;
      },
      std::chrono::seconds(60)));
  const auto signalled = steady_clock::now();
  ::kill(run.child->pid(), SIGTERM);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto stopped = steady_clock::now() - signalled;
  std::cout << "[ stop ] exited " << ms(stopped) << " ms after SIGTERM during a held request\n";
  EXPECT_TRUE(done.get().first.success()) << err;
  // Well under the 2 s the stop promises on a quiet machine; the margin is
  // for a loaded one and the sanitizers' exit-time checks.
  EXPECT_LT(stopped, std::chrono::seconds(5));
}

// By hand, at full scale (some 4.5 minutes): one 4 MiB object trickled at
// 16 KB/s, four times the old whole-request limit, with the shipped limits.
//   with-keyring.sh receiver_fault_tests --gtest_also_run_disabled_tests \
//     --gtest_filter='*FullScale*'
TEST_F(ReceiverFaults, DISABLED_FullScaleObjectAt16KBPerSecond) {
  home_.env.erase(std::remove_if(home_.env.begin(), home_.env.end(),
                                 [](const auto& kv) { return kv.first == "VYR_TARGET_TEST_TIMES"; }),
                  home_.env.end());
  constexpr std::size_t kMiB = 1 << 20;
  const std::string commit = upload_point(config_, 1, false, 0, 4 * kMiB, 4 * kMiB);
  std::uint64_t largest = 0;
  const Json listed = relay_.receive_state()["objects"];
  for (const Json& o : listed) largest = std::max<std::uint64_t>(largest, o["encodedLength"]);
  proxy_.rules(Json::array({{{"path", "/v1/relay/objects/"}, {"fault", "trickle"}, {"rate", 16384}}}));
  const auto started = steady_clock::now();
  const Ran once = home_.run(with_state({"run-once"}));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started);
  std::cout << "[ full scale ] largest object " << largest << " bytes at 16384 B/s: run-once status " << once.status
            << " in " << took.count() << " ms\n" << once.out << once.err;
  EXPECT_EQ(once.status, 0) << once.err;
  EXPECT_GT(largest, 4 * kMiB);
  EXPECT_TRUE(published().contains(commit));
  expect_verifies(commit);
}

}  // namespace
}  // namespace vyr::receiver
