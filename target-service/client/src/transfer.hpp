#pragma once
// One HTTPS exchange through libcurl, driven in two steps: `start` sends the
// request and returns once the status and headers have arrived (the first
// body bytes are held back by pausing the transfer), `read_body` then reads
// at most the caller's limit.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vyr/client/target_client.hpp"

namespace vyr::client::detail {

// The connections and TLS sessions of one client's transfers, kept between
// requests: a cycle's thousands of requests to one origin go over a few
// connections instead of a handshake each. Copies of the client and its
// heartbeat thread share it, hence the locks.
class ConnectionShare {
 public:
  // Null when the library cannot make one; transfers then connect anew.
  static std::shared_ptr<ConnectionShare> create();
  ~ConnectionShare();
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;

  CURLSH* handle() const { return handle_; }

 private:
  ConnectionShare() = default;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* handle_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

// What a client gives each of its transfers.
struct TransferSettings {
  const std::optional<std::string>& ca_file;
  TransferLimits limits;
  const std::atomic<bool>* stop = nullptr;
};

class Transfer {
 public:
  static TargetResult<std::unique_ptr<Transfer>> start(const PreparedRequest& request,
                                                       const TransferSettings& settings,
                                                       std::shared_ptr<ConnectionShare> share);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  long status() const { return status_; }
  std::optional<std::uint64_t> declared_length() const { return declared_; }

  // The body, or Protocol "VYR service response is too large" past `limit`,
  // or Service with the library's text when the body cannot be read.
  TargetResult<std::string> read_body(std::size_t limit);

 private:
  Transfer() = default;
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  // Runs the transfer until it ends, or until it pauses before the body;
  // ends it early on a stop request or, when stall-timed, on a stall.
  void drive();
  // Ends the transfer here with `code` and the sentence `why`.
  void end_with(CURLcode code, const std::string& why);
  std::string failure_text() const;

  std::shared_ptr<ConnectionShare> share_;  // outlives easy_, which it serves
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};

  bool reading_ = false;   // read_body has begun: body bytes are taken
  bool paused_ = false;    // paused at the first body bytes
  bool overflow_ = false;  // more than the limit arrived
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::size_t limit_ = 0;
  std::string body_;

  long status_ = 0;
  std::optional<std::uint64_t> declared_;

  const std::atomic<bool>* stop_ = nullptr;
  std::optional<std::chrono::milliseconds> stall_;  // set for a stall-timed transfer
  curl_off_t moved_ = -1;                           // bytes both ways at the last look
  std::chrono::steady_clock::time_point last_moved_;
};

// Sets up libcurl once per process (not thread-safe in itself: the first
// client must be made before other threads use the library).
void global_init();

}  // namespace vyr::client::detail
