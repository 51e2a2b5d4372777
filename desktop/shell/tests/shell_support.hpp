/*
 * Gives tests an App whose effects on the outside world become short texts in one shared list, so
 * that both the effects and their order can be compared. TestApp hands the same FakeDisplay to the
 * App for dialog, updater, window, tray, exit and restart, and builds the App at the first call of
 * app(). Answers the fake should give are set on its public fields before the step that needs
 * them. Awaited turns an answer delivered through a callback into a future with a time limit.
 */
#pragma once
// Shared fixtures of the shell's tests: a temporary folder, recording
// adapters, an App over them and a way to wait for one answer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vyr/common/process.hpp"
#include "vyr/test_support/files.hpp"
#include "vyr/shell/app.hpp"
#include "vyr/shell/ipc.hpp"

namespace shell_test {

namespace fs = std::filesystem;
using namespace vyr;

// Without the variable, programs are looked for in the current folder.
inline fs::path bin_dir() {
  const char* dir = std::getenv("VYR_TEST_BIN_DIR");
  return fs::path(dir != nullptr ? dir : ".");
}

using test_support::mode_of;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Runs a program and gives its standard output (failing the test when it
// cannot be run or exits non-zero).
inline std::string run_tool(const fs::path& program, const std::vector<std::string>& args) {
  process::Command cmd;
  cmd.program = program;
  cmd.args = args;
  auto captured = process::run_capture(cmd);
  if (!captured) {
    ADD_FAILURE() << "could not run " << program << ": " << captured.error();
    return {};
  }
  // ASSERT cannot be used in a function that returns a value, so after a non-zero exit the output
  // is still returned and the test goes on.
  EXPECT_TRUE(captured->exit.success()) << program << " failed: " << captured->err;
  return captured->out;
}

// Locked because events can be added from a thread other than the test's, as when a job or a
// command runs in the background.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lk(mu);
    return events;
  }
};

// One object plays all six roles, which is what keeps calls to different adapters in a single
// order.
class FakeDisplay final : public shell::FolderDialog,
                          public shell::Updater,
                          public shell::Window,
                          public shell::Tray,
                          public shell::ProcessExit,
                          public shell::Restarter {
 public:
  explicit FakeDisplay(Recorded& r) : r_(r) {}
  std::optional<std::string> choose_folder(const std::string& title) override {
    r_.add("dialog:" + title);
    return folder;
  }
  Result<json::Json, std::string> check(std::uint64_t timeout) override {
    r_.add("check:" + std::to_string(timeout));
    return json::Json(nullptr);
  }
  Status download_and_install(std::uint64_t rid) override {
    r_.add("install:" + std::to_string(rid));
    return ok_status();
  }
  bool show() override { r_.add("show"); return true; }
  bool focus() override { r_.add("focus"); return true; }
  bool hide() override { r_.add("hide"); return true; }
  Status build(const shell::TrayItem& item) override {
    std::string menu;
    // Each entry becomes id=text; and a disabled one is marked, as in "quit=Quit Vyr(disabled);".
    for (const auto& m : item.menu) menu += m.id + "=" + m.text + (m.enabled ? "" : "(disabled)") + ";";
    r_.add("tray:" + item.tooltip + ":" + menu);
    // The event is recorded even when the build is made to fail.
    return tray_failure.empty() ? ok_status() : Status(err(tray_failure));
  }
  // Unlike a real exit this returns, so the code after the call still runs in tests.
  void exit(int status) override { r_.add("exit:" + std::to_string(status)); }
  Status restart(const std::filesystem::path& exe) override {
    r_.add("restart:" + exe.string());
    return restart_failure.empty() ? ok_status() : Status(err(restart_failure));
  }

  std::optional<std::string> folder;
  std::string tray_failure;
  std::string restart_failure;  // the exec's reason, when the new image cannot start

 private:
  // The list is not owned and must outlive this object; TestApp declares it first for that reason.
  Recorded& r_;
};

class FixedExePath final : public shell::ExePathProvider {
 public:
  std::optional<std::filesystem::path> path;
  std::optional<std::filesystem::path> executable_path() const override { return path; }
};

// An App over fake adapters; its main thread is never run (the tests call
// the router from their own thread, which stands for it).
struct TestApp {
  TestApp() {
    auto built = shell::build_generated_config();
    // A constructor cannot return an error, so a bad config ends the test by exception.
    if (!built) throw std::runtime_error(built.error());
    config = std::move(*built);
    display = std::make_shared<FakeDisplay>(recorded);
    exe = std::make_shared<FixedExePath>();
    shell::Adapters a;
    a.dialog = display;
    a.updater = display;
    a.window = display;
    a.tray = display;
    a.process_exit = display;
    a.restarter = display;
    a.exe_path = exe;
    adapters = a;
  }
  shell::App& app() {
    // Built late, so a test can still change config or adapters before its first call; later calls
    // give the same App.
    if (!app_) app_ = std::make_unique<shell::App>(config, adapters, main_thread);
    return *app_;
  }

  Recorded recorded;
  shell::GeneratedConfig config;
  std::shared_ptr<FakeDisplay> display;
  std::shared_ptr<FixedExePath> exe;
  shell::Adapters adapters;
  shell::QueueMainThread main_thread;

 private:
  // Declared last and so destroyed first, while the adapters and the main-thread queue it was
  // given still exist.
  std::unique_ptr<shell::App> app_;
};

// A responder whose answer can be awaited.
struct Awaited {
  // Shared with the responder, so an answer that comes after this object is gone still has a
  // promise to land in. It must stay the first member, as the next two are initialised from it.
  std::shared_ptr<std::promise<shell::IpcAnswer>> promise = std::make_shared<std::promise<shell::IpcAnswer>>();
  // A shared future can be read more than once, which lets get() be const and be repeated.
  std::shared_future<shell::IpcAnswer> future = promise->get_future().share();
  // A second answer would make set_value throw, so a responder may be called only once.
  shell::Responder responder{[p = promise](shell::IpcAnswer a) { p->set_value(std::move(a)); }};

  bool ready() const { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  shell::IpcAnswer get(std::chrono::seconds limit = std::chrono::seconds(60)) const {
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within " << limit.count() << " s";
      return shell::IpcAnswer::failure("<no answer>");
    }
    return future.get();
  }
};

}  // namespace shell_test
