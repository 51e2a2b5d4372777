#pragma once
// Stand-ins for the receiver's outside world in unit tests: a service
// manager that records its calls, a receiver program that prints a given
// version, and readiness records written as the receiver writes them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vyr/common/time.hpp"
#include "vyr/platform/service_manager.hpp"
#include "vyr/state/readiness.hpp"
#include "vyr/test_support/files.hpp"

namespace vyr::remote::testing {

namespace fs = std::filesystem;

class FakeServiceManager final : public platform::ServiceManager {
 public:
  explicit FakeServiceManager(fs::path definition) : definition_(std::move(definition)) {}
  const fs::path& definition_file() const override { return definition_; }
  bool loaded() override { return call("loaded", is_loaded); }
  std::optional<std::uint32_t> main_pid() override {
    calls.push_back("main_pid");
    return pid;
  }
  bool load() override {
    if (!call("load", fails != "load")) return false;
    is_loaded = true;
    return true;
  }
  bool enable() override { return call("enable", fails != "enable"); }
  bool restart() override {
    if (!call("restart", fails != "restart")) return false;
    if (on_restart) on_restart();
    return true;
  }

  std::vector<std::string> calls;
  bool is_loaded = true;
  std::optional<std::uint32_t> pid;
  std::string fails;  // the one verb that fails
  std::function<void()> on_restart;

 private:
  bool call(const char* verb, bool result) {
    calls.push_back(verb);
    return result;
  }
  fs::path definition_;
};

// A receiver program that answers `version` with `output` and `status`.
inline fs::path receiver_script(const fs::path& dir, const std::string& body) {
  const fs::path path = dir / "vyr-target";
  test_support::write_file(path, "#!/bin/sh\n" + body + "\n", 0700);
  return path;
}

inline time::TimePoint at(std::int64_t unix_seconds) { return time::TimePoint(std::chrono::seconds(unix_seconds)); }

struct Readiness {
  std::string version = "1.2.3";
  time::TimePoint written;
  std::uint32_t pid = 4242;
  std::string nonce = std::string(32, 'a');
  bool attention = false;
};

inline void write_readiness(const fs::path& path, const Readiness& r) {
  state::TargetReadiness record;
  record.schema = std::string(state::kReadinessSchema);
  record.version = r.version;
  record.successful_at = time::format_receiver(r.written);
  record.status = r.attention ? "attention" : "ready";
  record.rejected_recovery_points = r.attention ? 1 : 0;
  record.process_id = r.pid;
  record.process_nonce = r.nonce;
  auto saved = state::readiness::save_atomic(path, record);
  if (!saved) throw std::runtime_error(saved.error().message());
}

}  // namespace vyr::remote::testing
