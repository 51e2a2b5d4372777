#include "transfer.hpp"

#include <algorithm>
#include <mutex>

#include "vyr/client/constants.hpp"
#include "vyr/common/work_progress.hpp"

namespace vyr::client::detail {
namespace {

TargetError service(std::string detail) { return TargetError::service(std::move(detail)); }

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::shared_ptr<ConnectionShare> ConnectionShare::create() {
  std::shared_ptr<ConnectionShare> share(new ConnectionShare());
  share->handle_ = curl_share_init();
  if (!share->handle_) return nullptr;
  CURLSH* h = share->handle_;
  const bool ok = curl_share_setopt(h, CURLSHOPT_LOCKFUNC, &ConnectionShare::lock) == CURLSHE_OK &&
                  curl_share_setopt(h, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::unlock) == CURLSHE_OK &&
                  curl_share_setopt(h, CURLSHOPT_USERDATA, static_cast<void*>(share.get())) == CURLSHE_OK &&
                  curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
                  curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  return ok ? share : nullptr;
}

ConnectionShare::~ConnectionShare() {
  if (handle_) curl_share_cleanup(handle_);
}

void ConnectionShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<ConnectionShare*>(self)->locks_[data].lock();
}

void ConnectionShare::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<ConnectionShare*>(self)->locks_[data].unlock();
}

Transfer::~Transfer() {
  if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
  if (headers_) curl_slist_free_all(headers_);
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  if (!t->reading_) {
    // Status and headers are in; hold the body until the caller reads it.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (n > t->limit_ - t->body_.size()) {
    t->overflow_ = true;
    return 0;  // ends the transfer: nothing past the limit is kept
  }
  t->body_.append(data, n);
  // Bytes of an answer that succeeded are work done; an error page is not.
  if (t->status_ >= 200 && t->status_ < 300) work_progress::received(n);
  return n;
}

std::string Transfer::failure_text() const {
  return error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(result_));
}

void Transfer::end_with(CURLcode code, const std::string& why) {
  done_ = true;
  result_ = code;
  snprintf(error_, sizeof error_, "%s", why.c_str());
}

void Transfer::drive() {
  for (;;) {
    // Looked at every turn (at least every 200 ms): a stop ends the request
    // however the peer behaves, and a stall-timed one ends when nothing has
    // moved for its limit, whatever its length so far.
    if (stop_ && stop_->load()) return end_with(CURLE_ABORTED_BY_CALLBACK, "the request was stopped");
    if (stall_) {
      curl_off_t down = 0, up = 0;
      curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &down);
      curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &up);
      const auto now = std::chrono::steady_clock::now();
      if (down + up != moved_) {
        moved_ = down + up;
        last_moved_ = now;
      } else if (now - last_moved_ >= *stall_) {
        return end_with(CURLE_OPERATION_TIMEDOUT,
                        "no data moved for " + std::to_string(stall_->count()) + " milliseconds");
      }
    }
    int running = 0;
    const CURLMcode m = curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = message->data.result;
      }
    }
    if (m != CURLM_OK && !done_) {
      done_ = true;
      result_ = CURLE_FAILED_INIT;
      snprintf(error_, sizeof error_, "%s", curl_multi_strerror(m));
    }
    if (done_ || (paused_ && !reading_)) return;
    curl_multi_poll(multi_, nullptr, 0, 200, nullptr);
  }
}

TargetResult<std::unique_ptr<Transfer>> Transfer::start(const PreparedRequest& request,
                                                        const TransferSettings& settings,
                                                        std::shared_ptr<ConnectionShare> share) {
  if (settings.stop && settings.stop->load()) return err(service("the request was stopped"));
  const std::optional<std::string>& ca_file = settings.ca_file;
  std::unique_ptr<Transfer> t(new Transfer());
  t->share_ = std::move(share);
  t->stop_ = settings.stop;
  if (request.stall_timed) {
    t->stall_ = settings.limits.stall;
    t->last_moved_ = std::chrono::steady_clock::now();
  }
  t->easy_ = curl_easy_init();
  t->multi_ = curl_multi_init();
  if (!t->easy_ || !t->multi_) return err(service("the HTTP library could not be initialised"));
  CURL* e = t->easy_;

  bool ok = curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_) == CURLE_OK;
  const auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };
  set(CURLOPT_URL, request.url.c_str());
  // HTTPS only, also for any redirect (none is followed).
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // The path goes out exactly as it was signed.
  set(CURLOPT_PATH_AS_IS, 1L);
  // The connect limit covers the TLS handshake too.
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.limits.connect.count()));
  if (!request.stall_timed) set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.limits.request.count()));
  set(CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file) {
    // Only this file: the system's folder of certificates is not added.
    set(CURLOPT_CAINFO, ca_file->c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // libcurl would otherwise obey the proxy variables of the environment.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOSIGNAL, 1L);
  if (t->share_) set(CURLOPT_SHARE, t->share_->handle());
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));

  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(t->headers_, line.c_str());
    if (!next) return err(service("the HTTP library could not be initialised"));
    t->headers_ = next;
    if (curl_strequal(name.c_str(), "Content-Type")) has_content_type = true;
  }
  // No "Expect: 100-continue" round trip, and no form type the caller did
  // not ask for.
  for (const char* line : {"Expect:", has_content_type ? nullptr : "Content-Type:"}) {
    if (!line) continue;
    curl_slist* next = curl_slist_append(t->headers_, line);
    if (!next) return err(service("the HTTP library could not be initialised"));
    t->headers_ = next;
  }
  set(CURLOPT_HTTPHEADER, t->headers_);
  if (request.method == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_COPYPOSTFIELDS, request.body.data());
  } else if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    return err(TargetError::protocol("VYR target request method is unsupported"));
  }
  if (!ok) return err(service(t->error_[0] ? t->error_ : "the HTTP library refused a setting"));
  if (curl_multi_add_handle(t->multi_, e) != CURLM_OK) {
    return err(service("the HTTP library could not be initialised"));
  }

  t->drive();
  if (t->done_ && t->result_ != CURLE_OK) return err(service(t->failure_text()));
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t->status_);
  curl_off_t length = -1;
  if (curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    t->declared_ = static_cast<std::uint64_t>(length);
  }
  return t;
}

TargetResult<std::string> Transfer::read_body(std::size_t limit) {
  reading_ = true;
  limit_ = limit;
  // One allocation of the declared size (the caller has refused one over
  // the limit), rather than a megabyte object grown by doubling: each step
  // copies what came so far, and in a young process each fresh block is
  // mapped and zero-filled by the kernel anew.
  if (declared_) body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*declared_, limit)));
  // The wait for the caller to read is no stall of the link.
  last_moved_ = std::chrono::steady_clock::now();
  if (paused_) {
    paused_ = false;
    // May deliver the held bytes at once, through on_body.
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
  if (!done_) drive();
  if (overflow_) return err(TargetError::protocol("VYR service response is too large"));
  if (result_ != CURLE_OK) return err(service(failure_text()));
  return std::move(body_);
}

}  // namespace vyr::client::detail
