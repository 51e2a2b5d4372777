#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_loop.hpp"
#include "vyr/receiver/receive_loop.hpp"

namespace vyr::receiver {
namespace {

using namespace vyr::receiver::testing;
using Seconds = std::vector<Duration>;

ReceiveEvidence objects(std::uint64_t n) {
  ReceiveEvidence e;
  e.ciphertext_objects_received = n;
  return e;
}

struct LoopRun {
  FakeClock clock;
  ScriptedPort port{clock};
  RecordingConsole console;
  StopSignal stop;
  void passes(std::size_t n) { run_loop(port, clock, console, stop, n); }
};

TEST(ReceiveLoop, PresenceScheduleAndHeartbeat) {
  struct Case {
    const char* name;
    Duration announce_takes;
    std::vector<ScriptedCycle> cycles;
    std::deque<bool> announce_results;
    Seconds loop_announcements;
    Seconds heartbeats;
    Seconds cycle_starts;
  };
  const Case cases[] = {
      // Both due on the first pass; the heartbeat's first delay is 15 s less
      // the 4 s that the announcement took, then every 15 s.
      {"first pass, 40-second cycle", 4s, {{40s, ReceiveEvidence{}}}, {}, {0s}, {15s, 30s}, {4s}},
      // A cycle shorter than the delay sends no heartbeat at all.
      {"short cycle", 0s, {{5s, ReceiveEvidence{}}}, {}, {0s}, {}, {0s}},
      // The second pass starts 10 s after the announcement: none is sent,
      // and its cycle's heartbeat comes 5 s in.
      {"pass 10 s after presence", 0s, {{10s, objects(1)}, {20s, ReceiveEvidence{}}}, {}, {0s}, {15s, 30s},
       {0s, 10s}},
      // A refused announcement counts as the last presence all the same.
      {"failed announcement not retried", 0s, {{5s, objects(1)}, {1s, ReceiveEvidence{}}}, {false}, {0s}, {},
       {0s, 5s}},
      // Heartbeat instants count as presence: after a 40-second cycle whose
      // last heartbeat was at 30 s, the next pass (at 40 s) announces none.
      {"heartbeat counts as presence", 0s, {{40s, objects(1)}, {1s, ReceiveEvidence{}}}, {}, {0s}, {15s, 30s},
       {0s, 40s}},
  };
  for (const Case& c : cases) {
    LoopRun run;
    run.port.announce_takes = c.announce_takes;
    run.port.cycles.assign(c.cycles.begin(), c.cycles.end());
    run.port.announce_results = c.announce_results;
    run.passes(c.cycles.size());
    EXPECT_EQ(run.port.loop_announcements, c.loop_announcements) << c.name;
    EXPECT_EQ(run.port.heartbeat_announcements, c.heartbeats) << c.name;
    EXPECT_EQ(run.port.cycle_starts, c.cycle_starts) << c.name;
  }
}

TEST(ReceiveLoop, BusyIdleAndFailedPasses) {
  ReceiveEvidence deferred;
  deferred.deferred_recovery_points = 1;
  {
    // Deferred points alone are no work: the line is printed, then a pause.
    LoopRun run;
    run.port.cycles = {{0s, deferred}};
    run.passes(1);
    EXPECT_EQ(run.clock.sleeps(), Seconds{15s});
    ASSERT_EQ(run.console.out_lines().size(), 1u);
    EXPECT_EQ(run.console.out_lines()[0],
              "VYR Target cycle complete: 0 ciphertext object(s) received, 0 invalid ciphertext object(s) "
              "rejected, 0 non-empty recovery point(s) protected (0 file(s), 0 directories, 0 chunk(s), 0 "
              "byte(s)), 0 valid empty recovery point(s) labeled unprotected, 1 malformed recovery point(s) "
              "deferred fail-closed, 0 invalid recovery point(s) rejected, 0 key offer(s).");
  }
  {
    // Busy passes run back to back, yielding on the 8th and 16th in a row;
    // a failed cycle pauses and starts the count again.
    LoopRun run;
    for (int i = 0; i < 16; ++i) run.port.cycles.push_back({0s, objects(1)});
    run.port.cycles.push_back({0s, std::nullopt});
    for (int i = 0; i < 7; ++i) run.port.cycles.push_back({0s, objects(1)});
    run.passes(run.port.cycles.size());
    EXPECT_EQ(run.clock.yields(), 2);
    EXPECT_EQ(run.clock.sleeps(), Seconds{15s});
    EXPECT_EQ(run.console.err_lines(),
              std::vector<std::string>{"VYR Target cycle failed: VYR service request failed: VYR service returned "
                                       "HTTP 500"});
    EXPECT_EQ(run.console.out_lines().size(), 23u);
  }
  {
    // A key offer makes the pass busy; the next one at once finds
    // provisioning not yet due and, receiving nothing, pauses.
    LoopRun run;
    run.port.offers = {1};
    run.port.cycles = {{0s, ReceiveEvidence{}}, {0s, ReceiveEvidence{}}};
    run.passes(2);
    EXPECT_EQ(run.port.provisionings, Seconds{0s});
    EXPECT_EQ(run.clock.sleeps(), Seconds{15s});
    EXPECT_TRUE(run.console.out_lines().at(0).ends_with(" 1 key offer(s)."));
    EXPECT_TRUE(run.console.out_lines().at(1).ends_with(" 0 key offer(s)."));
  }
}

TEST(ReceiveLoop, HeartbeatFaultsLeaveTheCycleAlone) {
  {
    LoopRun run;
    run.port.heartbeat_fails = true;
    run.port.cycles = {{20s, objects(2)}};
    EXPECT_EQ(run_once(run.port, run.clock, run.console), 0);
    EXPECT_EQ(run.console.err_lines(),
              std::vector<std::string>{"VYR Target receive heartbeat failed: VYR service request failed: HTTP 503"});
    ASSERT_EQ(run.console.out_lines().size(), 1u);
    EXPECT_TRUE(run.console.out_lines()[0].starts_with("VYR Target cycle complete: 2 ciphertext object(s)"));
  }
  {
    LoopRun run;
    run.port.heartbeat_throws = true;
    run.port.cycles = {{40s, objects(2)}};
    EXPECT_EQ(run_once(run.port, run.clock, run.console), 0);
    EXPECT_EQ(run.port.heartbeat_announcements, Seconds{15s});
    EXPECT_EQ(run.console.err_lines(), std::vector<std::string>{"VYR Target receive heartbeat stopped unexpectedly"});
    ASSERT_EQ(run.console.out_lines().size(), 1u);
    EXPECT_TRUE(run.console.out_lines()[0].starts_with("VYR Target cycle complete: 2 ciphertext object(s)"));
  }
}

TEST(ReceiveLoop, RunOnceFailsAtItsFirstFault) {
  struct Case {
    const char* name;
    std::deque<bool> announce_results;
    std::vector<ScriptedCycle> cycles;
    std::string error;
    std::size_t cycles_run;
  };
  const Case cases[] = {
      {"announcement refused", {false}, {{0s, ReceiveEvidence{}}},
       "VYR Target: VYR service request failed: VYR service returned HTTP 503", 0},
      {"cycle failed", {}, {{0s, std::nullopt}},
       "VYR Target: VYR service request failed: VYR service returned HTTP 500", 1},
  };
  for (const Case& c : cases) {
    LoopRun run;
    run.port.announce_results = c.announce_results;
    run.port.cycles.assign(c.cycles.begin(), c.cycles.end());
    EXPECT_EQ(run_once(run.port, run.clock, run.console), 1) << c.name;
    EXPECT_EQ(run.console.err_lines(), std::vector<std::string>{c.error}) << c.name;
    EXPECT_TRUE(run.console.out_lines().empty()) << c.name;
    EXPECT_EQ(run.port.cycle_starts.size(), c.cycles_run) << c.name;
  }
}

TEST(ReceiveLoop, StopRequestEndsTheLoopBeforeItsNextStep) {
  LoopRun run;
  run.stop.request();
  run.port.cycles = {{0s, objects(1)}};
  run.passes(5);
  EXPECT_TRUE(run.port.loop_announcements.empty());
  EXPECT_TRUE(run.port.cycle_starts.empty());
}

}  // namespace
}  // namespace vyr::receiver
