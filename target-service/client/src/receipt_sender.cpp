/*
 * Turns stored objects into receipt bodies on the calling thread and posts them from one worker,
 * the two joined by a mutex and a single condition variable. A body moves from the held slot
 * through the queue to the worker, and the outcome comes back as a raised count or as a stored
 * failure that later calls answer with. The caller must drain before destruction, since closing
 * discards whatever still waits.
 */
#include "receipt_sender.hpp"

#include <system_error>

namespace vyr::client::detail {

ReceiptSender::ReceiptSender(const TargetClient& client, const TargetConfig& config,
                             const TargetSecretStore& secrets, const Sleeper& sleep)
    : client_(client), config_(config), secrets_(secrets), sleep_(sleep) {
  try {
    // The thread member is declared last in the class, so the mutex, queue and flags that run()
    // touches already exist when it starts.
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Done without: `release` sends each receipt itself.
  }
}

ReceiptSender::~ReceiptSender() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

TargetResult<void> ReceiptSender::send(const std::string& body) const {
  auto answer = retry_request(
      [&] { return client_.signed_json(Origin::connect, "/v1/relay/receipts", body, config_.device_id, secrets_); },
      sleep_);
  if (!answer) return err(std::move(answer).error());
  return {};
}

TargetResult<void> ReceiptSender::hold(const RelayObject& object) {
  auto released = release();
  if (!released) return released;
  // The identifiers are canonical hex by now; the body cannot fail to form.
  json::SortedJson body = json::SortedJson::object();
  body["contentId"] = object.content_id;
  body["encodedLength"] = object.encoded_length;
  body["sha256"] = object.sha256;
  held_ = json::to_compact(body);
  return {};
}

TargetResult<void> ReceiptSender::release() {
  std::unique_lock lock(mutex_);
  if (failure_) return err(*failure_);
  if (!held_) return {};
  std::string body = std::move(*held_);
  held_.reset();
  if (!thread_.joinable()) {
    auto sent = send(body);
    if (!sent) {
      failure_ = sent.error();
      return sent;
    }
    ++sent_;
    return {};
  }
  // A failure also ends this wait, so the reason is checked again before the body is queued; on
  // failure the body is dropped unsent.
  changed_.wait(lock, [&] { return failure_ || queued_.size() < kMaxQueued; });
  if (failure_) return err(*failure_);
  queued_.push_back(std::move(body));
  lock.unlock();
  changed_.notify_all();
  return {};
}

TargetResult<void> ReceiptSender::drain() {
  auto released = release();
  if (!released) return released;
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the worker pops a body before sending it, and sending_ covers
  // that one until its answer is in.
  changed_.wait(lock, [&] { return failure_ || (queued_.empty() && !sending_); });
  if (failure_) return err(*failure_);
  return {};
}

std::optional<TargetError> ReceiptSender::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::uint64_t ReceiptSender::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void ReceiptSender::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || (!queued_.empty() && !failure_); });
    if (closing_) return;
    std::string body = std::move(queued_.front());
    queued_.pop_front();
    sending_ = true;
    // The mutex is free during the request and its retry pauses, so the calling thread can queue
    // more or read the count without waiting for the network.
    lock.unlock();
    auto sent = send(body);
    lock.lock();
    sending_ = false;
    if (sent) {
      ++sent_;
    } else {
      // The objects after it stay listed at the relay, stored here, and
      // come through a later cycle again.
      failure_ = std::move(sent).error();
      queued_.clear();
    }
    changed_.notify_all();
  }
}

}  // namespace vyr::client::detail
