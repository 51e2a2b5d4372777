#include "vyr/core/repository_setup.hpp"

#include <errno.h>
#include <sys/stat.h>

#include <optional>
#include <system_error>

#include "vyr/common/files.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/common/text.hpp"
#include "vyr/core/engine.hpp"
#include "vyr/core/paths.hpp"
#include "vyr/platform/keyring.hpp"
#include "vyr/platform/secret_store.hpp"

namespace vyr::core {
namespace {

// Empty when the folder does not exist or is empty; else the sentence.
std::optional<std::string> refuse_existing(const std::filesystem::path& folder, const std::string& folder_text) {
  const auto any = folder_has_entries(folder);
  if (!any) return files::system_error_text(any.error());
  if (*any) return folder_text + " already exists and is not empty.";
  return std::nullopt;
}

}  // namespace

std::string keyring_needed_sentence() {
  return "Vyr needs " + std::string(platform::secret_store_name()) +
         " to keep the repository passphrase, and it cannot be reached right now.";
}

std::size_t kept_passphrase_length(std::string_view passphrase) {
  std::string kept = text::trim(passphrase);
  const std::size_t length = text::code_point_length(kept);
  wipe(kept);
  return length;
}

Result<std::string, std::string> configure_repository(AppState& state, const std::string& destination,
                                                      std::string password) {
  WipeOnExit wipe_password(password);
  auto permit = state.operation_lock.acquire();
  if (kept_passphrase_length(password) < kMinPassphraseCharacters) {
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
  // The engine writes the repository before it keeps the passphrase; without
  // a store for it the attempt would leave a repository nothing can open,
  // and the folder would refuse the next attempt as not empty.
  if (!state.keyring.reachable()) return err(keyring_needed_sentence());
  std::error_code ec;
  std::filesystem::create_directories(repository, ec);
  if (ec) return err("Vyr could not create the repository folder: " + ec.message());

  std::optional<std::string> passphrase(password);
  WipeOnExit wipe_passphrase(*passphrase);
  std::vector<std::string> words = {"repository", "create", "filesystem", "--path=" + repository_text,
                                    "--cache-directory=" + path_text(state.engine_cache_dir),
                                    "--persist-credentials"};
  for (const char* word : platform::kEngineSecretStoreWordsAtCreation) words.emplace_back(word);
  words.emplace_back("--no-check-for-updates");
  words.emplace_back("--description=Vyr local recovery repository");
  // The runner keeps the passphrase out of its error sentence.
  auto created = run_kopia(state, words, passphrase);
  if (!created) return err(std::move(created.error()));

  // Only repositoryPath: a folder added while the engine ran is kept.
  auto stored = update_config(state, [&](AppConfig& fresh) {
    fresh.repository_path = repository_text;
    return ok_status();
  });
  if (!stored) return err(std::move(stored.error()));
  return repository_text;
}

}  // namespace vyr::core
