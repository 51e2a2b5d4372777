// The set-up hook, the menu and close handlers, and the quit path.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell_support.hpp"
#include "vyr/core/jobs.hpp"
#include "vyr/core/state_file.hpp"
#include "vyr/platform/notifier.hpp"
#include "vyr/shell/setup.hpp"

namespace shell_test {
namespace {

// The fixture fills env but leaves the call of setup_app to the test, so a test can first swap in
// its own sleep, notifier or failing folder. Each test gets a new folder and a new App.
struct Setup : ::testing::Test {
  TempDir dir;
  TestApp host;
  // A fixed time makes the device identifier predictable: these milliseconds appear in it
  // unchanged.
  time::FixedClock clock{time::from_unix_millis(1765000000123)};
  shell::SetupEnvironment env;
  // env is given only the parent folders; setup_app adds the identifier itself. So data_home
  // dir/data with "app.test" must end up at this path, and the tests look there.
  fs::path data = dir / "data" / "app.test";
  fs::path cache = dir / "cache" / "app.test";

  void SetUp() override {
    env.data_home = dir / "data";
    env.cache_home = dir / "cache";
    env.identifier = "app.test";
    env.engine_program = bin_dir() / "kopia";
    env.clock = &clock;
    // The scheduler's thread outlives the test; here it never wakes. (What
    // it waits on is never destroyed: ending a condition variable that a
    // thread still waits on would hang the exit.)
    env.scheduler_sleep = [](std::chrono::seconds) {
      static auto* mu = new std::mutex;
      static auto* never = new std::condition_variable;
      std::unique_lock<std::mutex> lk(*mu);
      // The predicate is constantly false, so a spurious wake-up goes straight back to waiting.
      never->wait(lk, [] { return false; });
    };
  }
};

// Lets the scheduler's sleeps end one at a time. Shared with the thread,
// which keeps it (and the notifier the AppState was given) after the test.
struct SchedulerGate {
  std::mutex mu;
  std::condition_variable cv;
  // Counts openings not yet used, so an open_once that comes before the sleep is not lost.
  int openings = 0;
  std::vector<std::chrono::seconds> asked;
  platform::RecordingNotifier notifier;

  // Notes the requested length, then blocks until an opening is there and uses it up. One
  // open_once therefore ends exactly one sleep, however long it was meant to be.
  void sleep(std::chrono::seconds d) {
    std::unique_lock<std::mutex> lk(mu);
    asked.push_back(d);
    cv.notify_all();
    // The wait gives up mu while it blocks; otherwise open_once could never get in to raise the
    // count.
    cv.wait(lk, [&] { return openings > 0; });
    --openings;
  }
  void open_once() {
    std::lock_guard<std::mutex> lk(mu);
    ++openings;
    cv.notify_all();
  }
};

TEST_F(Setup, StartsTheSchedulerOnTheRegisteredState) {
  core::AppConfig config;
  config.schedule.enabled = true;  // no next run yet: due at the first check
  fs::create_directories(data);
  ASSERT_TRUE(core::save_config_path(data / "state.json", config));
  auto gate = std::make_shared<SchedulerGate>();
  env.services.notifier = &gate->notifier;
  env.scheduler_sleep = [gate](std::chrono::seconds d) { gate->sleep(d); };
  ASSERT_TRUE(shell::setup_app(host.app(), env));

  // One opening ends one sleep. The next sleep finds the count back at 0 and blocks, so the
  // scheduler cannot go round again while the results are checked.
  gate->open_once();
  // The job runs on the scheduler's thread, so the test polls. After 20 s the loop gives up and
  // the size check below fails instead of the test hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (gate->notifier.shown().empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Without a repository the job fails at once, and says so.
  ASSERT_EQ(gate->notifier.shown().size(), 1u);
  EXPECT_EQ(gate->notifier.shown()[0].title, "Vyr needs attention");
  // The file is read as soon as the notification is seen, which relies on the job being saved
  // before it is announced.
  auto stored = core::load_config(data / "state.json");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->activity.size(), 1u);
  EXPECT_EQ(stored->activity[0].trigger, "scheduled");
  EXPECT_EQ(stored->activity[0].message, "Choose and create a backup destination first.");
  // The scheduler's thread may be adding its next sleep to the list at this moment.
  std::lock_guard<std::mutex> lk(gate->mu);
  EXPECT_EQ(gate->asked.front(), std::chrono::seconds(30));
}

TEST_F(Setup, FirstStartMakesTheFoldersAndTheDeviceIdentifier) {
  // The umask fixes the expected folder modes whatever the caller's setting: 0777 without 027 is
  // 0750. It belongs to the whole process, so it is put back before the first ASSERT, which would
  // leave the test on failure.
  const mode_t old = ::umask(027);
  auto s = shell::setup_app(host.app(), env);
  ::umask(old);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(mode_of(data / "kopia"), 0750u);
  EXPECT_EQ(mode_of(cache / "kopia"), 0750u);
  // The umask alone would leave 0640 of the usual 0666, so 0600 shows that the file is narrowed
  // explicitly.
  EXPECT_EQ(mode_of(data / "state.json"), 0600u);
  EXPECT_FALSE(fs::exists(data / "kopia" / "repository.config"));
  auto stored = core::load_config(data / "state.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->business.device_id, "mac-1765000000123-" + std::to_string(::getpid()));

  auto state = host.app().state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state_file_path, data / "state.json");
  EXPECT_EQ(state->engine_config_path, data / "kopia" / "repository.config");
  EXPECT_EQ(state->engine_cache_dir, cache / "kopia");
  // The whole log is compared, so this also shows that set-up neither shows nor focuses the
  // window.
  EXPECT_EQ(host.recorded.all(),
            (std::vector<std::string>{"tray:Vyr recovery assurance:show=Show Vyr;quit=Quit Vyr;"}));
}

TEST_F(Setup, KeepsAStoredIdentifierAndNarrowsBothFiles) {
  core::AppConfig config;
  // The fixture's clock could not produce this identifier, so a newly made one would be noticed.
  config.business.device_id = "mac-1-2";
  fs::create_directories(data);
  ASSERT_TRUE(core::save_config_path(data / "state.json", config));
  write_file(data / "kopia" / "repository.config", "{}");
  ::chmod((data / "state.json").c_str(), 0644);
  ::chmod((data / "kopia" / "repository.config").c_str(), 0644);
  const std::string before = read_file(data / "state.json");
  ASSERT_TRUE(shell::setup_app(host.app(), env));
  // Comparing bytes instead of the parsed config also catches a rewrite that changes nothing but
  // the layout.
  EXPECT_EQ(read_file(data / "state.json"), before);
  EXPECT_EQ(mode_of(data / "state.json"), 0600u);
  EXPECT_EQ(mode_of(data / "kopia" / "repository.config"), 0600u);
}

TEST_F(Setup, StopsAtTheFirstFailureAndUndoesNothing) {
  // The text stops before the value, so it cannot be parsed.
  write_file(data / "state.json", "{\"profileKind\": ");
  ::chmod((data / "state.json").c_str(), 0644);
  const std::string before = read_file(data / "state.json");
  auto s = shell::setup_app(host.app(), env);
  ASSERT_FALSE(s);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the parser's own reason may follow.
  EXPECT_EQ(s.error().rfind("Vyr's local state is not valid: ", 0), 0u) << s.error();
  EXPECT_EQ(read_file(data / "state.json"), before);
  EXPECT_EQ(mode_of(data / "state.json"), 0644u);  // step 9 was not reached
  EXPECT_TRUE(fs::is_directory(cache / "kopia"));   // step 5 stays done
  EXPECT_FALSE(host.app().state());
  EXPECT_TRUE(host.recorded.all().empty());

  TestApp other;
  // The folder is a result that may hold an error, and setup_app must hand that error on word for
  // word.
  env.cache_home = err("unknown path: no cache folder");
  auto no_cache = shell::setup_app(other.app(), env);
  ASSERT_FALSE(no_cache);
  EXPECT_EQ(no_cache.error(), "unknown path: no cache folder");

  TestApp third;
  third.display->tray_failure = "menu-bar item refused";
  env.cache_home = dir / "cache";
  // With the damaged file gone, set-up counts as a first start and gets as far as the tray, the
  // step that fails here.
  fs::remove(data / "state.json");
  auto no_tray = shell::setup_app(third.app(), env);
  ASSERT_FALSE(no_tray);
  EXPECT_EQ(no_tray.error(), "menu-bar item refused");
  EXPECT_TRUE(fs::exists(data / "state.json"));  // the identifier stays saved
}

// No set-up has run, so the handlers must cope with an App that has no state. Identifiers match
// exactly: "Show" and "settings" leave no event, while "show" leaves two.
TEST_F(Setup, MenuShowsFocusesOrQuitsAndCloseOnlyHides) {
  shell::handle_close_request(host.app());
  shell::handle_menu(host.app(), "show");
  shell::handle_menu(host.app(), "Show");
  shell::handle_menu(host.app(), "settings");
  shell::handle_menu(host.app(), "quit");
  EXPECT_EQ(host.recorded.all(), (std::vector<std::string>{"hide", "show", "focus", "exit:0"}));
}

// The quit path cancels a running job: the engine child is killed and the
// job records itself cancelled before the exit.
TEST_F(Setup, QuitDuringAJobCancelsItFirst) {
  ASSERT_TRUE(shell::setup_app(host.app(), env));
  auto state = host.app().state();
  process::Command sleeper;
  // A real process that would run for 30 s: ending within the 5 s allowed below means it was
  // killed.
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  auto child = process::Child::spawn(sleeper);
  ASSERT_TRUE(child);
  auto job = core::begin_job(*state, "manual");
  ASSERT_TRUE(job);
  // The child is shared: the runner waits on it while quit reaches it through the state to kill
  // it.
  state->engine_child.put(*child);
  std::thread runner([&] {
    const process::Exit exit = (*child)->wait([](process::Stream, std::string_view) {});
    EXPECT_TRUE(exit.signal.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the runner takes its time
    EXPECT_TRUE(core::finish_job(*state, *job, err(std::string("Protection job cancelled safely."))));
  });
  const auto start = std::chrono::steady_clock::now();
  // The fake exit only records and returns, so the test can go on after quit.
  host.app().quit(0);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before any ASSERT, since leaving the test with a joinable thread would terminate the
  // program.
  runner.join();
  EXPECT_LT(took, std::chrono::seconds(5));
  // The runner's 200 ms begin only after the kill, so a shorter time would mean that quit did not
  // wait for the job to be recorded.
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_TRUE(state->cancelled());
  EXPECT_EQ(host.recorded.all().back(), "exit:0");
  auto stored = core::load_config(data / "state.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->activity.at(0).status, "cancelled");
}

}  // namespace
}  // namespace shell_test
