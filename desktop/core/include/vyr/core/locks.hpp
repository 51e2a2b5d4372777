#pragma once
// The lock kinds of AppState.
//
// BreakableMutex<T>: a mutex around a value that breaks for good when a holder
// leaves its critical section by an exception. lock() answers the mutex's
// sentence once it is broken:
//     auto guard = state.app_config.lock();
//     if (!guard) return err(guard.error());
//     AppConfig copy = **guard;   // guard releases at scope end
// OperationLock: one permit, waiters admitted first come, first served;
// acquire() blocks the calling thread and returns a permit that releases on
// destruction.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "vyr/common/result.hpp"

namespace vyr::core {

template <class T>
class BreakableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      // Unwinding through a holder leaves the value in an unknown state.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->broken_.store(true, std::memory_order_release);
      }
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class BreakableMutex;
    Guard(BreakableMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    BreakableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  BreakableMutex(T value, std::string broken_sentence)
      : value_(std::move(value)), broken_sentence_(std::move(broken_sentence)) {}
  BreakableMutex(const BreakableMutex&) = delete;
  BreakableMutex& operator=(const BreakableMutex&) = delete;

  Result<Guard, std::string> lock() {
    std::unique_lock<std::mutex> lk(mu_);
    if (broken_.load(std::memory_order_acquire)) return err(broken_sentence_);
    return Guard(this, std::move(lk));
  }

  bool broken() const { return broken_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  T value_;
  std::atomic<bool> broken_{false};
  const std::string broken_sentence_;
};

class OperationLock {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
      if (lock_ != nullptr) lock_->release();
    }

   private:
    friend class OperationLock;
    explicit Permit(OperationLock* lock) : lock_(lock) {}
    OperationLock* lock_;
  };

  OperationLock() = default;
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

  // Blocks until every earlier caller has had and released the permit.
  Permit acquire();
  // Callers that hold or wait for the permit (for tests and diagnostics).
  std::uint64_t queued() const;

 private:
  void release();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// What a function whose caller must hold the operation lock takes as proof:
//     Status apply_policy_internal(AppState& state, const OperationPermit& permit, ...);
// Only OperationLock::acquire() makes one, so the compiler checks the rule.
using OperationPermit = OperationLock::Permit;

}  // namespace vyr::core
