#pragma once
// The receipts of a cycle's stored objects, sent on a thread of their own so
// that the cycle does not wait for each one's round trip. A stored object's
// receipt is held until the next object has been downloaded and then goes
// out while that object is checked and stored: the link carries it when no
// download needs it.
//
// Invariants: a receipt is held only for an object already stored under its
// final name; receipts go out one at a time, in the order held; after the
// first failure nothing more is sent, so no later object is receipted; at
// most one receipt is held and kMaxQueued wait to be sent, each a small body.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vyr/client/target_client.hpp"

namespace vyr::client::detail {

class ReceiptSender {
 public:
  static constexpr std::size_t kMaxQueued = 16;

  // The client, configuration, store and sleeper are borrowed; the sleeper
  // is called from the sender's thread for a receipt's retry pauses. When no
  // thread can be started each receipt is sent when it is released.
  ReceiptSender(const TargetClient& client, const TargetConfig& config, const TargetSecretStore& secrets,
                const Sleeper& sleep);
  // Ends the thread; a receipt not yet sent is dropped (callers drain first).
  ~ReceiptSender();
  ReceiptSender(const ReceiptSender&) = delete;
  ReceiptSender& operator=(const ReceiptSender&) = delete;

  // Holds the receipt of a stored object, releasing the one held before.
  TargetResult<void> hold(const RelayObject& object);
  // Hands the held receipt, if any, to the sending thread, waiting while its
  // queue is full. Each of these answers the first failure of an earlier
  // receipt instead, and then hands nothing on.
  TargetResult<void> release();
  // Releases the held receipt and waits until every receipt is sent.
  TargetResult<void> drain();
  // The first failure so far, without waiting.
  std::optional<TargetError> failure() const;
  // Receipts the relay has taken.
  std::uint64_t sent() const;

 private:
  TargetResult<void> send(const std::string& body) const;
  void run();

  const TargetClient& client_;
  const TargetConfig& config_;
  const TargetSecretStore& secrets_;
  const Sleeper& sleep_;
  std::optional<std::string> held_;  // the calling thread's alone

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;
  bool sending_ = false;  // a body taken from the queue is being sent
  bool closing_ = false;
  std::optional<TargetError> failure_;
  std::uint64_t sent_ = 0;
  std::thread thread_;
};

}  // namespace vyr::client::detail
