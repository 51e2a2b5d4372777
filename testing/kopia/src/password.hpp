#pragma once
// The repository password, where the engine takes it from and keeps it.
//
// Taken from KOPIA_PASSWORD (surrounding white space removed) when set,
// else from a kept one: the keyring (only with --use-keyring), then the
// password file "<config file>.kopia-password". The stand-in's keyring is a
// file named by VYR_FAKE_KOPIA_KEYRING; unset or empty means no Secret
// Service answers.
#include <string>

#include "cli.hpp"

namespace kopia_fake {

// The platform's secret-store flag, a global flag of every command.
#ifdef __APPLE__
constexpr const char* kKeyringFlag = "use-keychain";
#else
constexpr const char* kKeyringFlag = "use-keyring";
#endif

// KOPIA_PASSWORD as the engine keeps it, for a new repository; fails as the
// engine does when it has to ask and cannot.
std::string new_repository_password();

// Keeps the password where the create command's flags say; fails with the
// engine's "unable to persist password" when the keyring cannot take it.
void persist_password(const Invocation& inv, const std::string& password);

// The password for opening the repository; fails as the engine does when it
// finds none and cannot ask (standard input is not a terminal).
std::string repository_password(const Invocation& inv);

// What the format record keeps to recognise the password.
std::string password_check(const std::string& unique_id, const std::string& password);

}  // namespace kopia_fake
