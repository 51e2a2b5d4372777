/*
 * Delivers one answer per message to the sink: copies of a Responder share a flag, and the first
 * to set it wins.
 */
#include "vyr/shell/ipc.hpp"

#include <atomic>

#include "vyr/common/json.hpp"

namespace vyr::shell {

// A success payload is already JSON text; a failure is a plain sentence that still needs quoting.
std::string IpcAnswer::json() const {
  if (ok) return payload;
  return json::to_compact(json::Json(payload));
}

struct Responder::Shared {
  explicit Shared(Sink s) : sink(std::move(s)) {}
  // Runs when the last copy goes, so a dropped task still gets a failure answer.
  ~Shared() {
    if (!answered.exchange(true)) sink(IpcAnswer::failure(kUnansweredSentence));
  }
  Sink sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : shared_(std::make_shared<Shared>(std::move(sink))) {}

bool Responder::answer(IpcAnswer answer) const {
  if (shared_->answered.exchange(true)) return false;
  shared_->sink(std::move(answer));
  return true;
}

bool Responder::answered() const { return shared_->answered.load(); }

}  // namespace vyr::shell
