/*
 * Finds, keeps and fingerprints the repository password. Saving and loading share the same places:
 * a keyring file holding a JSON object keyed by config file path, or a base64 file beside the
 * config file. The keyring flag selects the first when saving; when loading it is merely tried
 * before the second. KOPIA_PASSWORD overrides both on loading, and failing to find a password ends
 * the process.
 */
#include "password.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <optional>

#include "output.hpp"
#include "store.hpp"
#include "util.hpp"
#include "vyr/common/text.hpp"

namespace kopia_fake {
namespace {

constexpr const char* kNoSecretService =
    "The name org.freedesktop.secrets was not provided by any .service files";

std::string base64_std(const std::string& raw) {
  // The extra byte holds the NUL that EVP_EncodeBlock appends. Five input bytes need 4 * (7 / 3) =
  // 8 characters, so 9 are allocated and the resize drops the last.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> unbase64_std(const std::string& text) {
  // A line feed added to the file makes the length no multiple of four, so the text is rejected
  // here.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as data: "YQ==" yields 3 bytes, and the two "=" bring the
  // length down to 1.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;  // padding decodes as zeros
  out.resize(len);
  return out;
}

fs::path password_file(const Invocation& inv) {
  fs::path p = config_file_path(inv);
  p += ".kopia-password";
  return p;
}

// The keyring file, or nothing when no Secret Service answers.
std::optional<fs::path> keyring_file() {
  const char* path = std::getenv("VYR_FAKE_KOPIA_KEYRING");
  if (path == nullptr || *path == '\0') return std::nullopt;
  return fs::path(path);
}

// A missing, unparsable or non-object file reads as an empty object, so a later save replaces such
// content with a fresh one.
Json read_keyring(const fs::path& file) {
  std::string text;
  if (!try_read_file(file, text)) return Json::object();
  try {
    Json all = Json::parse(text);
    return all.is_object() ? all : Json::object();
  } catch (const Json::exception&) {
    return Json::object();
  }
}

[[noreturn]] void cannot_ask() {
  // The engine prompts, then finds standard input is no terminal.
  print_out("Enter password to open repository: ");
  fail_message("open repository: get password: password prompt error: inappropriate ioctl for device");
}

}  // namespace

std::string new_repository_password() {
  const char* given = std::getenv("KOPIA_PASSWORD");
  if (given == nullptr || *given == '\0') {
    print_out("Enter password to create new repository: ");
    fail_message("password entry: password prompt error: inappropriate ioctl for device");
  }
  return vyr::text::trim(given);
}

void persist_password(const Invocation& inv, const std::string& password) {
  if (inv.flag_bool(kKeyringFlag)) {
    auto file = keyring_file();
    if (!file) {
      fail_message(std::string("unable to connect to repository: unable to persist password: error persisting "
                               "password: ") +
                   kNoSecretService);
    }
    Json all = read_keyring(*file);
    // Keyed by config path, so several repositories can share the file; the other entries are read
    // first and written back.
    all[config_file_path(inv).string()] = password;
    write_file_atomic(*file, all.dump() + "\n", 0600);
    print_err("Saved password\n");
    return;
  }
  write_file_atomic(password_file(inv), base64_std(password), 0600);
  print_err("Saving password to file " + password_file(inv).string() + ".\n");
}

std::string repository_password(const Invocation& inv) {
  if (const char* given = std::getenv("KOPIA_PASSWORD"); given != nullptr && *given != '\0') {
    return vyr::text::trim(given);
  }
  if (inv.flag_bool(kKeyringFlag)) {
    auto file = keyring_file();
    if (!file) {
      fail_message(std::string("open repository: get password: error getting persistent password: ") +
                   kNoSecretService);
    }
    Json all = read_keyring(*file);
    const std::string key = config_file_path(inv).string();
    // Without a string entry for this config file, the search falls through to the password file.
    if (all.contains(key) && all[key].is_string()) return all[key].get<std::string>();
  }
  std::string kept;
  if (try_read_file(password_file(inv), kept)) {
    if (auto decoded = unbase64_std(kept)) return *decoded;
  }
  cannot_ask();
}

// Deterministic, so the same id and password give the same text; including the id makes equal
// passwords differ between repositories.
std::string password_check(const std::string& unique_id, const std::string& password) {
  return sha256_hex(unique_id + "\n" + password);
}

}  // namespace kopia_fake
