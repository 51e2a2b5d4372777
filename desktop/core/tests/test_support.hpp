#pragma once
// Shared fixture pieces for the protection-core tests: a private temp folder
// per test, the engine stand-in's script and log, and small file helpers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vyr/common/base64.hpp"
#include "vyr/common/json.hpp"
#include "vyr/core/app_state.hpp"
#include "vyr/core/s3_credentials.hpp"
#include "vyr/platform/keyring.hpp"
#include "vyr/platform/memory_secret_store.hpp"
#include "vyr/test_support/scoped_env.hpp"

namespace vyr::core::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline fs::path stand_in_engine() {
  const char* bin = std::getenv("VYR_TEST_BIN_DIR");
  return fs::path(bin != nullptr ? bin : "bin") / "kopia";
}

// One scripted engine answer.
struct Step {
  int exit = 0;
  std::string out;
  std::string err;  // raw bytes
  int delay_ms = 0;
};

// Breaks an AppState mutex the way a failing holder does.
template <class Mutex>
void break_mutex(Mutex& mutex) {
  try {
    auto held = mutex.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vyr-core-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    script_ = dir_ / "script.jsonl";
    log_ = dir_ / "invocations.jsonl";
    // Put back by env_ when the test ends, whatever the test changed since.
    env_.set("VYR_FAKE_KOPIA_SCRIPT", script_.string())
        .set("VYR_FAKE_KOPIA_LOG", log_.string())
        .unset("KOPIA_PASSWORD");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<AppState> make_state(AppConfig config = {}, fs::path engine = stand_in_engine()) {
    auto paths = AppPaths::under(dir_ / "data", dir_ / "cache");
    fs::create_directories(dir_ / "data");
    DesktopServices services;
    services.secret_store = &secrets_;
    return std::make_unique<AppState>(paths, std::move(config), std::move(engine), time::system_clock(), keyring_,
                                      services);
  }

  // Keeps a cloud credential in the test's secret store, as configuring
  // the offsite copy would.
  void keep_cloud_credential(std::string access, std::string secret, std::optional<std::string> token) {
    auto data = s3_credentials_json(S3Credentials{std::move(access), std::move(secret), std::move(token)});
    ASSERT_TRUE(data.has_value());
    ASSERT_TRUE(secrets_.add(cloud_credential_service(), kCloudCredentialAccount, data->bytes()).ok());
  }

  // Polls `ready` until it holds; fails the test after 20 s.
  static void wait_until(const std::function<bool()>& ready) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "condition never became true";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void script(const std::vector<Step>& steps) {
    std::string text;
    for (const auto& s : steps) {
      json::Json line = json::Json::object();
      line["exit"] = s.exit;
      line["stdout"] = s.out;
      line["stderrBase64"] = base64url::encode(std::string_view(s.err));
      line["delayMs"] = s.delay_ms;
      text += line.dump() + "\n";
    }
    write_file(script_, text);
    fs::remove(fs::path(script_.string() + ".pos"));
  }

  // One parsed record per engine invocation so far.
  std::vector<json::Json> invocations() const {
    std::vector<json::Json> out;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::Json::parse(line));
    }
    return out;
  }

  // Files in the data folder other than state.json (leftover temp files).
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "data")) {
      auto name = e.path().filename().string();
      if (name != "state.json" && name != "kopia") out.push_back(name);
    }
    return out;
  }

  fs::path dir_;
  fs::path script_;
  fs::path log_;
  vyr::test_support::ScopedEnv env_;
  // Reachable unless a test says otherwise.
  platform::FixedKeyringProbe keyring_{true};
  // Replaces what it holds, as the system keyring does.
  platform::MemorySecretStore secrets_{true};
};

}  // namespace vyr::core::testing
