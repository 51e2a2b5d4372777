#include "vyr/core/repository_setup.hpp"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <optional>
#include <system_error>

#include "vyr/common/files.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/common/text.hpp"
#include "vyr/core/engine.hpp"
#include "vyr/core/paths.hpp"

namespace vyr::core {
namespace {

// The engine may quote what it was given; its line must not carry the
// passphrase to the page.
std::string without_secret(std::string sentence, const std::string& secret) {
  if (secret.empty()) return sentence;
  for (std::size_t at = sentence.find(secret); at != std::string::npos; at = sentence.find(secret, at)) {
    sentence.replace(at, secret.size(), "[hidden]");
    at += 8;
  }
  return sentence;
}

// Empty when the folder does not exist or is empty; else the sentence.
std::optional<std::string> refuse_existing(const std::filesystem::path& folder, const std::string& folder_text) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return files::system_error_text(errno);
  bool any = false;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  const int read_errno = errno;
  ::closedir(dir);
  if (!any && read_errno != 0) return files::system_error_text(read_errno);
  if (any) return folder_text + " already exists and is not empty.";
  return std::nullopt;
}

}  // namespace

Result<std::string, std::string> configure_repository(AppState& state, const std::string& destination,
                                                      std::string password) {
  WipeOnExit wipe_password(password);
  auto permit = state.operation_lock.acquire();
  if (text::code_point_length(password) < kMinPassphraseCharacters) {
    return err("Use a repository passphrase with at least 12 characters.");
  }
  auto config = read_config(state);
  if (!config) return err(std::move(config.error()));
  if (config->repository_path) return err("This Vyr installation already has a repository.");

  auto target = canonical_directory(destination, "backup destination");
  if (!target) return err(std::move(target.error()));
  const std::filesystem::path repository = *target / kRepositoryFolderName;
  const std::string repository_text = path_text(repository);

  for (const auto& source : config->sources) {
    auto folder = canonical_directory(source, "protected folder");
    if (!folder) return err(std::move(folder.error()));
    if (paths_overlap(path_text(*folder), repository_text)) {
      return err("A protected folder and the backup repository cannot contain each other.");
    }
  }

  if (auto refused = refuse_existing(repository, repository_text)) return err(std::move(*refused));
  std::error_code ec;
  std::filesystem::create_directories(repository, ec);
  if (ec) return err("Vyr could not create the repository folder: " + ec.message());

  std::optional<std::string> passphrase(password);
  WipeOnExit wipe_passphrase(*passphrase);
  auto created = run_kopia(state,
                           {"repository", "create", "filesystem", "--path=" + repository_text,
                            "--cache-directory=" + path_text(state.engine_cache_dir), "--persist-credentials",
                            kEngineKeychainFlag, "--no-check-for-updates",
                            "--description=Vyr local recovery repository"},
                           passphrase);
  if (!created) return err(without_secret(std::move(created.error()), password));

  // Only repositoryPath: a folder added while the engine ran is kept.
  auto stored = update_config(state, [&](AppConfig& fresh) {
    fresh.repository_path = repository_text;
    return ok_status();
  });
  if (!stored) return err(std::move(stored.error()));
  return repository_text;
}

}  // namespace vyr::core
