#pragma once
// The system's secret store as the backup engine uses it: whether it can be
// reached now, and the engine words that make the engine keep a repository
// passphrase there.
#include <array>
#include <atomic>

namespace vyr::platform {

// Linux: the engine looks in the keyring only when each command asks for
// it, so every command carries the flag. macOS: the engine uses the
// Keychain by default; creation names it explicitly.
#ifdef __APPLE__
inline constexpr std::array<const char*, 0> kEngineSecretStoreWordsEveryCommand{};
inline constexpr std::array<const char*, 1> kEngineSecretStoreWordsAtCreation{"--use-keychain"};
#else
inline constexpr std::array<const char*, 1> kEngineSecretStoreWordsEveryCommand{"--use-keyring"};
inline constexpr std::array<const char*, 0> kEngineSecretStoreWordsAtCreation{};
#endif

// Asks whether the secret store can keep a secret right now.
class KeyringProbe {
 public:
  virtual ~KeyringProbe() = default;
  virtual bool reachable() const = 0;
};

// The real store. Linux: a Secret Service answers on the session bus (the
// bus named by DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus; no bus
// is started) and has a default collection to put items in. macOS: the
// Keychain is always there.
const KeyringProbe& system_keyring();

// For tests: answers what it was last set to.
class FixedKeyringProbe final : public KeyringProbe {
 public:
  explicit FixedKeyringProbe(bool reachable) : reachable_(reachable) {}
  bool reachable() const override { return reachable_.load(); }
  void set(bool reachable) { reachable_.store(reachable); }

 private:
  std::atomic<bool> reachable_;
};

}  // namespace vyr::platform
