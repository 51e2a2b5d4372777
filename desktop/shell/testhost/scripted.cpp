/*
 * Lets a test decide what the folder dialog, the updater and the remote side answer, and lets it
 * read back what the window and menu-bar item were asked to do. Control requests put JSON values
 * into named queues, and the adapters take them out oldest first when the desktop calls them. A
 * remote answer must pass ScriptedRemote::check before script, because script and next read its
 * keys without testing their types again. The queues, the remote side's standing answers and
 * counts, and the recorder are each guarded by a mutex, as requests and desktop work run on
 * different threads.
 */
#include "scripted.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fixture_records.hpp"
#include "vyr/shell/startup.hpp"

namespace vyr::testhost {
namespace {

// Only a text under "error" counts: null, an object without the key, or {"error": 5} gives none,
// and the caller goes on as with a success.
std::optional<std::string> error_of(const json::Json& v) {
  if (v.is_object()) {
    auto it = v.find("error");
    if (it != v.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

class FixedExePath final : public shell::ExePathProvider {
 public:
  explicit FixedExePath(std::filesystem::path p) : p_(std::move(p)) {}
  std::optional<std::filesystem::path> executable_path() const override { return p_; }

 private:
  std::filesystem::path p_;
};

}  // namespace

void Queues::push(const std::string& name, json::Json value) {
  std::lock_guard<std::mutex> lk(mu_);
  queues_[name].push_back(std::move(value));
}

std::optional<json::Json> Queues::pop(const std::string& name) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = queues_.find(name);
  // A name never pushed and a drained queue look alike. A queued null is still a value, which is
  // how an installation scripted as null succeeds while an empty queue fails.
  if (it == queues_.end() || it->second.empty()) return std::nullopt;
  json::Json v = std::move(it->second.front());
  it->second.pop_front();
  return v;
}

std::optional<std::string> ScriptedDialog::choose_folder(const std::string&) {
  auto answer = q_.pop("dialog");
  // Any value that is not a text cancels, not just null.
  if (!answer || !answer->is_string()) return std::nullopt;
  return answer->get<std::string>();
}

Result<json::Json, std::string> ScriptedUpdater::check(std::uint64_t) {
  auto answer = q_.pop("updater/check");
  if (!answer) return json::Json(nullptr);
  if (auto e = error_of(*answer)) return err(*e);
  return std::move(*answer);
}

Status ScriptedUpdater::download_and_install(std::uint64_t) {
  auto answer = q_.pop("updater/install");
  if (!answer) return err("The test host has no scripted update installation.");
  if (auto e = error_of(*answer)) return err(*e);
  return ok_status();
}

std::optional<std::string> ScriptedRemote::check(const json::Json& answer) {
  if (!answer.is_object()) return "A scripted remote answer is an object.";
  const bool ok = answer.contains("ok");
  const bool error = answer.contains("error");
  // Equal flags mean both keys or neither, so {} is refused like an answer holding both. Presence
  // is what counts: {"ok": null} passes.
  if (ok == error) return "A scripted remote answer holds exactly one of ok and error.";
  if (error && !answer["error"].is_string()) return "A scripted remote error is a sentence.";
  for (const auto& [key, value] : answer.items()) {
    if (key == "ok" || key == "error") continue;
    if (key == "delayMs") {
      // The type is tested first, so get never meets a text or a negative number. 30000 passes;
      // 30001, -1 and 1.5 are refused.
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > kMaxDelayMs) {
        return "A scripted remote delay is a whole number of milliseconds up to 30000.";
      }
    } else if (key == "standing") {
      if (!value.is_boolean()) return "A scripted remote answer's standing is true or false.";
    } else {
      return "A scripted remote answer has no key " + key + ".";
    }
  }
  return std::nullopt;
}

Status ScriptedRemote::script(const std::string& command, json::Json answer) {
  // Errors skip the writers. A refused record returns here, before the queue or the standing
  // answer has changed.
  if (answer.contains("ok")) {
    auto written = through_writers(command, answer["ok"]);
    if (!written) return err(std::move(written).error());
    answer["ok"] = std::move(*written);
  }
  const auto standing = answer.find("standing");
  if (standing != answer.end() && standing->get<bool>()) {
    std::lock_guard<std::mutex> lk(mu_);
    // Replaces the command's earlier standing answer; answers already queued stay and are used
    // first.
    standing_[command] = std::move(answer);
    return ok_status();
  }
  q_.push("remote/" + command, std::move(answer));
  return ok_status();
}

json::Json ScriptedRemote::calls() const {
  std::lock_guard<std::mutex> lk(mu_);
  json::Json out = json::Json::object();
  for (const auto& [command, count] : calls_) out[command] = count;
  return out;
}

// Runs on the dispatch's blocking worker, so a delay holds only this call.
std::optional<shell::IpcAnswer> ScriptedRemote::next(const std::string& command) {
  // The queue has its own lock, released before mu_ is taken, so the two are never held together.
  std::optional<json::Json> answer = q_.pop("remote/" + command);
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++calls_[command];
    if (!answer) {
      auto it = standing_.find(command);
      // Copied, not moved, so it serves later calls too: with A standing and B queued, three calls
      // get B, A, A.
      if (it != standing_.end()) answer = it->second;
    }
  }
  if (!answer) return std::nullopt;
  // The sleep comes after mu_ is released; otherwise one slow answer would hold up other commands
  // and calls().
  if (auto delay = answer->find("delayMs"); delay != answer->end()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay->get<std::uint64_t>()));
  }
  if (auto e = error_of(*answer)) return shell::IpcAnswer::failure(*e);
  return shell::IpcAnswer::result(json::to_compact((*answer)["ok"]));
}

bool Recorder::show() {
  std::lock_guard<std::mutex> lk(mu_);
  visible_ = true;
  events_.push_back("show");
  return true;
}

bool Recorder::focus() {
  std::lock_guard<std::mutex> lk(mu_);
  events_.push_back("focus");
  return true;
}

bool Recorder::hide() {
  std::lock_guard<std::mutex> lk(mu_);
  visible_ = false;
  events_.push_back("hide");
  return true;
}

// Keeps only the latest item, unlike the events, which pile up in call order. Until the first
// build the snapshot's tray is null.
Status Recorder::build(const shell::TrayItem& item) {
  std::lock_guard<std::mutex> lk(mu_);
  json::Json menu = json::Json::array();
  for (const auto& m : item.menu) menu.push_back({{"id", m.id}, {"text", m.text}, {"enabled", m.enabled}});
  tray_ = {{"icon", item.icon ? json::Json(*item.icon) : json::Json(nullptr)}, {"tooltip", item.tooltip}, {"menu", menu}};
  return ok_status();
}

json::Json Recorder::snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {{"visible", visible_}, {"events", events_}, {"tray", tray_}};
}

Status RecordingRestarter::restart(const std::filesystem::path& executable) {
  std::printf("VYR_TESTHOST_RESTART=%s\n", executable.c_str());
  // _exit skips the usual flushing of streams, so without this the line could be lost when stdout
  // is a pipe.
  std::fflush(nullptr);
  ::_exit(0);
}

bool StandInKeyring::reachable() const {
  const char* file = std::getenv("VYR_FAKE_KOPIA_KEYRING");
  return file != nullptr && file[0] != '\0';
}

std::shared_ptr<shell::ExePathProvider> testhost_exe_path() {
  // An empty value counts as unset. The path is taken as given, without a look at whether the file
  // exists.
  if (const char* fake = std::getenv("VYR_TESTHOST_EXE"); fake != nullptr && fake[0] != '\0') {
    return std::make_shared<FixedExePath>(fake);
  }
  return shell::resolved_exe_path();
}

}  // namespace vyr::testhost
