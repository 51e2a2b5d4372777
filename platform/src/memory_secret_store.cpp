#include "vyr/platform/memory_secret_store.hpp"

#include <algorithm>

namespace vyr::platform {
namespace {

SecretStoreError refused() { return {SecretStoreError::Kind::unavailable, "refused by the test"}; }
SecretStoreError missing() { return {SecretStoreError::Kind::not_found, "no such item"}; }

}  // namespace

MemorySecretStore::~MemorySecretStore() {
  for (auto& [key, bytes] : items_) wipe(bytes);
}

SecretResult<SecretBytes> MemorySecretStore::find(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  ++reads_[account];
  if (refused_reads_.count(account) != 0) return err(refused());
  auto it = items_.find({service, account});
  if (it == items_.end()) return err(missing());
  SecretBytes out(it->second.size());
  std::copy(it->second.begin(), it->second.end(), out.data());
  return out;
}

bool MemorySecretStore::contains(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (refused_reads_.count(account) != 0) return false;
  return items_.count({service, account}) != 0;
}

void MemorySecretStore::store_locked(const Key& key, std::span<const std::uint8_t> secret) {
  auto& bytes = items_[key];
  wipe(bytes);
  bytes.assign(secret.begin(), secret.end());
}

SecretResult<void> MemorySecretStore::add(const std::string& service, const std::string& account,
                                          std::span<const std::uint8_t> secret) {
  std::lock_guard lock(mutex_);
  ++writes_[account];
  if (refused_writes_.count(account) != 0) return err(refused());
  const Key key{service, account};
  if (!add_replaces_ && items_.count(key) != 0) {
    return err(SecretStoreError{SecretStoreError::Kind::duplicate, "the item exists"});
  }
  store_locked(key, secret);
  return {};
}

SecretResult<void> MemorySecretStore::update(const std::string& service, const std::string& account,
                                             std::span<const std::uint8_t> secret) {
  std::lock_guard lock(mutex_);
  ++writes_[account];
  if (refused_writes_.count(account) != 0) return err(refused());
  const Key key{service, account};
  if (items_.count(key) == 0) return err(missing());
  store_locked(key, secret);
  return {};
}

SecretResult<void> MemorySecretStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  ++writes_[account];
  if (refused_removes_.count(account) != 0) return err(refused());
  auto it = items_.find({service, account});
  if (it == items_.end()) return err(missing());
  wipe(it->second);
  items_.erase(it);
  return {};
}

void MemorySecretStore::refuse_reads(const std::string& account) {
  std::lock_guard lock(mutex_);
  refused_reads_.insert(account);
}

void MemorySecretStore::refuse_writes(const std::string& account) {
  std::lock_guard lock(mutex_);
  refused_writes_.insert(account);
}

void MemorySecretStore::refuse_removes(const std::string& account) {
  std::lock_guard lock(mutex_);
  refused_removes_.insert(account);
}

void MemorySecretStore::allow(const std::string& account) {
  std::lock_guard lock(mutex_);
  refused_reads_.erase(account);
  refused_writes_.erase(account);
  refused_removes_.erase(account);
}

std::size_t MemorySecretStore::reads(const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = reads_.find(account);
  return it == reads_.end() ? 0 : it->second;
}

std::size_t MemorySecretStore::writes(const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = writes_.find(account);
  return it == writes_.end() ? 0 : it->second;
}

std::optional<std::vector<std::uint8_t>> MemorySecretStore::peek(const std::string& service,
                                                                 const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemorySecretStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace vyr::platform
