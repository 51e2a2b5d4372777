#pragma once
// The test host's adapters: scripted from the /__control/ queues, recorded
// where the product would reach the desktop.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/platform/keyring.hpp"
#include "vyr/shell/adapters.hpp"

namespace vyr::testhost {

// The keyring as the engine stand-in has it: a file named by
// VYR_FAKE_KOPIA_KEYRING (the host's environment is the engine's), and none
// when that is unset or empty.
class StandInKeyring final : public platform::KeyringProbe {
 public:
  bool reachable() const override;
};

// One queue of JSON values per name; popping an empty queue gives none.
class Queues {
 public:
  void push(const std::string& name, json::Json value);
  std::optional<json::Json> pop(const std::string& name);

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<json::Json>> queues_;
};

// Answers: a text (the chosen folder) or null (cancelled); an empty queue cancels.
class ScriptedDialog final : public shell::FolderDialog {
 public:
  explicit ScriptedDialog(Queues& q) : q_(q) {}
  std::optional<std::string> choose_folder(const std::string& title) override;

 private:
  Queues& q_;
};

// "updater/check": null (no update), an object (the update) or
// {"error": text}; an empty queue answers no update. "updater/install": null
// (installed) or {"error": text}; an empty queue fails.
class ScriptedUpdater final : public shell::Updater {
 public:
  explicit ScriptedUpdater(Queues& q) : q_(q) {}
  Result<json::Json, std::string> check(std::uint64_t timeout_ms) override;
  Status download_and_install(std::uint64_t rid) override;

 private:
  Queues& q_;
};

// "remote/<command>": {"ok": value} or {"error": sentence}, optionally with
// "delayMs" (the answer comes that much later, as from a slow relay or Agent)
// and "standing": true (the answer to every call while the queue is empty,
// as a status that does not change). Answers are given only after the
// dispatch has checked the arguments; every such call is counted, answered
// or not.
class ScriptedRemote final : public shell::RemoteAnswers {
 public:
  static constexpr std::uint64_t kMaxDelayMs = 30'000;

  explicit ScriptedRemote(Queues& q) : q_(q) {}
  std::optional<shell::IpcAnswer> next(const std::string& command) override;

  // A sentence when `answer` is not a well-formed scripted answer.
  static std::optional<std::string> check(const json::Json& answer);
  // Queues `answer` for `command`, or makes it the standing one, once its
  // records have passed through the desktop's own types (through_writers).
  Status script(const std::string& command, json::Json answer);
  // {"<command>": calls} for every command called so far.
  json::Json calls() const;

 private:
  Queues& q_;
  mutable std::mutex mu_;
  std::map<std::string, json::Json> standing_;
  std::map<std::string, std::uint64_t> calls_;
};

// Records what the window and the menu-bar item were asked to do.
class Recorder final : public shell::Window, public shell::Tray {
 public:
  bool show() override;
  bool focus() override;
  bool hide() override;
  Status build(const shell::TrayItem& item) override;
  json::Json snapshot() const;

 private:
  mutable std::mutex mu_;
  bool visible_ = true;
  std::vector<std::string> events_;
  json::Json tray_;
};

// Prints the restart it was asked for and ends the process with 0, as the
// product's exec would end this image.
class RecordingRestarter final : public shell::Restarter {
 public:
  Status restart(const std::filesystem::path& executable) override;
};

// The executable's path: VYR_TESTHOST_EXE when set (a fake package), else
// the real one, resolved once.
std::shared_ptr<shell::ExePathProvider> testhost_exe_path();

}  // namespace vyr::testhost
