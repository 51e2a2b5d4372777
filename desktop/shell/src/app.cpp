/*
 * Holds the state the application shares and brings a running job to a halt before the process
 * ends or is replaced. Both quit and restart take quit_mu_ first, so one of them runs at a time,
 * and then go through stop_protection, which raises the cancel flag and kills engine children
 * until the job record clears. Before a state is registered there is nothing to stop.
 */
#include "vyr/shell/app.hpp"

#include <chrono>

#include "vyr/platform/executable.hpp"
#include <thread>

namespace vyr::shell {
namespace {

constexpr auto kJobRecordWait = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(20);

void kill_slot_child(core::AppState& state) {
  if (auto child = state.engine_child.take()) child->kill();
}

bool job_active(core::AppState& state) {
  auto active = state.active_job.lock();
  return active && (**active).has_value();
}

}  // namespace

App::App(const GeneratedConfig& config, Adapters adapters, MainThread& main_thread)
    : config_(config), adapters_(std::move(adapters)), main_thread_(main_thread) {}

bool App::register_state(std::shared_ptr<core::AppState> state) {
  std::lock_guard<std::mutex> lk(state_mu_);
  if (state_) return false;
  state_ = std::move(state);
  return true;
}

std::shared_ptr<core::AppState> App::state() const {
  std::lock_guard<std::mutex> lk(state_mu_);
  return state_;
}

void App::stop_protection() {
  auto state = this->state();
  if (!state) return;
  state->cancel_requested.store(true, std::memory_order_release);
  // A runner may put a new child into the slot between two looks (it tests
  // the flag only between steps), so the slot is emptied on every look.
  const auto deadline = std::chrono::steady_clock::now() + kJobRecordWait;
  kill_slot_child(*state);
  // The wait is bounded: a record still set after 5 seconds no longer holds up the exit.
  while (job_active(*state) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
    kill_slot_child(*state);
  }
  kill_slot_child(*state);
}

void App::quit(int status) {
  std::lock_guard<std::mutex> lk(quit_mu_);
  stop_protection();
  adapters_.process_exit->exit(status);
}

Status App::restart(const std::filesystem::path& executable) {
  std::lock_guard<std::mutex> lk(quit_mu_);
  // Tested before stop_protection, so a path that cannot be started fails without cancelling the
  // running job.
  if (!platform::startable_program(executable)) return err(kRestartFailed);
  stop_protection();
  if (auto restarted = adapters_.restarter->restart(executable); !restarted) {
    // The process lives on here, so the cancel request is withdrawn.
    if (auto state = this->state()) state->cancel_requested.store(false, std::memory_order_release);
    return err(kRestartFailed);
  }
  return ok_status();
}

}  // namespace vyr::shell
