// AppState: the breakable mutexes, the first-come-first-served operation
// lock, and configuration changes that never lose each other or the file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "test_support.hpp"
#include "vyr/core/jobs.hpp"
#include "vyr/core/sentences.hpp"
#include "vyr/core/state_file.hpp"

namespace vyr::core {
namespace {

using testing::read_file;
namespace fs = std::filesystem;

class AppStateTest : public testing::CoreTest {};

TEST(BreakableMutex, BreaksOnlyWhenAHolderUnwinds) {
  BreakableMutex<int> m(1, "broken sentence");
  {
    auto g = m.lock();
    ASSERT_TRUE(g.ok());
    **g = 2;
  }
  // An exception thrown elsewhere, with no holder, changes nothing.
  try {
    throw std::runtime_error("unrelated");
  } catch (const std::exception&) {
    auto g = m.lock();
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(**g, 2);
  }
  EXPECT_FALSE(m.broken());

  try {
    auto g = m.lock();
    **g = 3;
    throw std::runtime_error("holder fails");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(m.broken());
  for (int i = 0; i < 2; ++i) {
    auto again = m.lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "broken sentence");
  }
}

TEST_F(AppStateTest, BrokenMutexesAnswerTheirSentences) {
  auto state = make_state();
  try {
    auto g = state->app_config.lock();
    throw std::runtime_error("x");
  } catch (const std::exception&) {
  }
  EXPECT_EQ(read_config(*state).error(), sentences::kLocalStateUnavailable);
  auto changed = update_config(*state, [](AppConfig&) { return ok_status(); });
  EXPECT_EQ(changed.error(), sentences::kLocalStateUnavailable);
  EXPECT_FALSE(fs::exists(state->state_file_path));  // nothing written
  // replace_config saves first, then finds the mutex broken.
  EXPECT_EQ(replace_config(*state, AppConfig{}).error(), sentences::kLocalStateUnavailable);
  EXPECT_TRUE(fs::exists(state->state_file_path));
}

TEST_F(AppStateTest, FailedSaveLeavesMemoryUnchanged) {
  AppConfig start;
  start.sources = {"/kept"};
  auto state = std::make_unique<AppState>(AppPaths::under(dir_ / "gone", dir_ / "cache"), start, fs::path());
  AppConfig next;
  next.sources = {"/new"};
  auto replaced = replace_config(*state, next);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().rfind("Vyr could not save its local state: ", 0), 0u) << replaced.error();
  EXPECT_EQ(read_config(*state)->sources, start.sources);

  auto updated = update_config(*state, [](AppConfig& c) {
    c.sources.push_back("/more");
    return ok_status();
  });
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(read_config(*state)->sources, start.sources);

  // A change that refuses writes nothing and answers its own sentence.
  auto refused = update_config(*state, [](AppConfig&) { return Status(err("Refused.")); });
  EXPECT_EQ(refused.error(), "Refused.");
}

TEST(OperationLock, AdmitsWaitersInArrivalOrder) {
  OperationLock lock;
  std::vector<int> order;
  std::mutex order_mu;
  std::vector<std::thread> waiters;
  {
    auto held = lock.acquire();
    for (int i = 0; i < 6; ++i) {
      waiters.emplace_back([&, i] {
        auto permit = lock.acquire();
        std::lock_guard<std::mutex> lk(order_mu);
        order.push_back(i);
      });
      // Let waiter i queue up before waiter i + 1 starts.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (lock.queued() < static_cast<std::uint64_t>(i) + 2) {
        if (std::chrono::steady_clock::now() > give_up) {
          ADD_FAILURE() << "waiter " << i << " never queued";  // the joins below still run
          break;
        }
        std::this_thread::yield();
      }
    }
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(lock.queued(), 0u);
}

TEST(OperationLock, OnePermitAtATime) {
  OperationLock lock;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto permit = lock.acquire();
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
}

// Direct commands (folder additions, profile changes) race with jobs and with
// each other; every change must survive and state.json must always parse.
TEST_F(AppStateTest, ConcurrentChangesAllSurviveAndTheFileStaysValid) {
  auto state = make_state();
  ASSERT_TRUE(replace_config(*state, AppConfig{}).ok());
  constexpr int kAdders = 6;
  constexpr int kPerAdder = 25;
  constexpr int kJobs = 20;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::string> bad_reads;

  std::thread watcher([&] {
    while (!done.load()) {
      auto parsed = parse_config(read_file(state->state_file_path));
      if (!parsed.ok()) bad_reads.push_back(parsed.error());
      ++reads;
    }
  });
  std::vector<std::thread> threads;
  for (int a = 0; a < kAdders; ++a) {
    threads.emplace_back([&, a] {
      for (int i = 0; i < kPerAdder; ++i) {
        auto r = update_config(*state, [&](AppConfig& c) {
          c.sources.push_back("/folder-" + std::to_string(a) + "-" + std::to_string(i));
          return ok_status();
        });
        EXPECT_TRUE(r.ok()) << r.error();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kPerAdder; ++i) {
      auto r = update_config(*state, [&](AppConfig& c) {
        c.business.organization_name = "Org " + std::to_string(i);
        c.retention.keep_latest = static_cast<std::uint32_t>(i);
        return ok_status();
      });
      EXPECT_TRUE(r.ok()) << r.error();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kJobs; ++i) {
      auto permit = state->operation_lock.acquire();
      auto job = begin_job(*state, "manual");
      ASSERT_TRUE(job.ok()) << job.error();
      EXPECT_TRUE(finish_job(*state, *job, ok_status()).ok());
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  watcher.join();

  EXPECT_TRUE(bad_reads.empty()) << bad_reads.front();
  EXPECT_GT(reads.load(), 0);
  auto on_disk = parse_config(read_file(state->state_file_path));
  ASSERT_TRUE(on_disk.ok()) << on_disk.error();
  EXPECT_EQ(*on_disk, *read_config(*state));
  std::set<std::string> sources(on_disk->sources.begin(), on_disk->sources.end());
  EXPECT_EQ(sources.size(), static_cast<std::size_t>(kAdders * kPerAdder));
  for (int a = 0; a < kAdders; ++a) {
    for (int i = 0; i < kPerAdder; ++i) {
      EXPECT_TRUE(sources.count("/folder-" + std::to_string(a) + "-" + std::to_string(i)));
    }
  }
  EXPECT_EQ(on_disk->business.organization_name, "Org " + std::to_string(kPerAdder - 1));
  EXPECT_EQ(on_disk->retention.keep_latest, static_cast<std::uint32_t>(kPerAdder - 1));
  ASSERT_EQ(on_disk->activity.size(), static_cast<std::size_t>(kJobs));
  for (const auto& j : on_disk->activity) EXPECT_EQ(j.status, "completed");
  EXPECT_TRUE(strays().empty());
}

}  // namespace
}  // namespace vyr::core
