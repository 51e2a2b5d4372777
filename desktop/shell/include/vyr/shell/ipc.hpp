#pragma once
// One IPC message's answer and the one-shot channel that carries it.
//
// Every message the router accepts is answered exactly once: the first
// answer() is delivered, later ones are refused. A message whose every
// Responder copy is dropped unanswered (a task lost on its way) is answered
// with kUnansweredSentence, so no caller waits for ever.
#include <functional>
#include <memory>
#include <string>

namespace vyr::shell {

inline constexpr const char* kUnansweredSentence = "Vyr could not complete that operation.";

struct IpcAnswer {
  bool ok = false;
  // ok: the result as compact JSON text; otherwise the failure's sentence.
  std::string payload;

  static IpcAnswer result(std::string json_text) { return IpcAnswer{true, std::move(json_text)}; }
  static IpcAnswer null_result() { return IpcAnswer{true, "null"}; }
  static IpcAnswer failure(std::string sentence) { return IpcAnswer{false, std::move(sentence)}; }

  // What goes on the wire: the result's JSON, or the sentence as a JSON string.
  std::string json() const;
};

class Responder {
 public:
  using Sink = std::function<void(IpcAnswer)>;
  explicit Responder(Sink sink);

  // Delivers the first answer; false (and nothing delivered) after that.
  bool answer(IpcAnswer answer) const;
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vyr::shell
