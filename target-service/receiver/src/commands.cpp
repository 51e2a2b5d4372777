/*
 * Maps the command word to one of the receiver's commands and carries out the one-shot ones;
 * run-once and run are handed to the receive loop. run_program strips the command word, and the
 * command looks up its own options in what is left. Apart from enroll, the one-shot commands that
 * need an enrolment start in client_config, which resolves the paths, loads the configuration,
 * checks it against the trust pin and builds the client. verify and restore reach it through
 * select_point, which also opens the repository and picks the recovery point. Steps answer results
 * rather than throw, and a command stops at its first error by returning fail's status 1.
 */
#include "vyr/receiver/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "vyr/client/constants.hpp"
#include "vyr/client/receive.hpp"
#include "vyr/client/service_origins.hpp"
#include "vyr/common/files.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/common/text.hpp"
#include "vyr/receiver/receive_loop.hpp"
#include "vyr/repository/path_overlap.hpp"
#include "vyr/state/state_directory.hpp"

#ifndef VYR_TARGET_TRUST_PIN
#error "VYR_TARGET_TRUST_PIN must be set by the build"
#endif

namespace vyr::receiver {
namespace {

namespace fs = std::filesystem;
using client::TargetSecretStore;
using repository::TargetRepository;

// Counts the line feed as well: 4095 bytes of text and their line feed just fit.
constexpr std::size_t kMaxInvitationLineBytes = 4096;

// Repository calls have an error type of their own; this wraps it in the one that fail can print.
TargetError repo_error(repository::RemoteRepositoryError e) { return TargetError::repository(std::move(e)); }

// Whether anything at all stands at the path, a dangling link included.
bool something_at(const fs::path& path) {
  // lstat looks at the link itself, so a link to nowhere still counts. Only ENOENT means absent:
  // any other failure, such as EACCES on the folder, answers true, and enroll then refuses rather
  // than risk replacing an enrolment it could not see.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

TargetResult<TargetRepository> open_repository(const client::TargetConfig& config) {
  auto opened = TargetRepository::open_existing(config.repository_path);
  if (!opened) return err(repo_error(std::move(opened).error()));
  return std::move(opened).value();
}

// The options and the search for an existing enrolment come before the prompt, so a call refused
// for those reasons never asks for the one-time invitation.
int enroll(const Arguments& args, Context& ctx) {
  auto repository = find_option(args, "--repository");
  if (!repository) return fail(ctx.console, repository.error());
  // Two layers: the result fails when the option's value is missing, while an empty optional
  // inside a good result means the option was not given. The other option checks read the same
  // way.
  if (!*repository) {
    return fail(ctx.console, TargetError::configuration("VYR target enrollment requires --repository PATH"));
  }
  auto paths = state_paths(args);
  if (!paths) return fail(ctx.console, paths.error());
  // The identity is one per user whatever --state says: an enrolment in the
  // default folder is as live as one in the given folder, and a second
  // enrolment would replace its keys.
  bool enrolled = something_at(paths->config);
  // A default folder that cannot be determined is no error here. Without --state, state_paths has
  // already failed on it; with --state, the given folder is the only one left to check.
  if (auto default_dir = state::config::default_state_directory(); default_dir) {
    enrolled = enrolled || something_at(*default_dir / "config.json");
  }
  if (enrolled) return fail(ctx.console, TargetError::configuration("This Mac already has an VYR target enrollment"));

  std::string origins[2];
  // Index 0 is the API origin and index 1 the connect origin, the order in which create takes them
  // below. The built-in origin stands in when an option is absent.
  const std::pair<const char*, std::string_view> options[2] = {{"--api", client::kBuiltInApiOrigin},
                                                               {"--connect", client::kBuiltInConnectOrigin}};
  for (int i = 0; i < 2; ++i) {
    auto value = find_option(args, options[i].first);
    if (!value) return fail(ctx.console, value.error());
    origins[i] = *value && text::is_valid_utf8(**value) ? **value : std::string(options[i].second);
  }

  auto invitation = read_invitation(ctx.console, ctx.input_fd);
  if (!invitation) return fail(ctx.console, invitation.error());
  // Set up before the next step that can fail, so that each return below passes through it.
  WipeOnExit wipe_invitation(*invitation);

  auto pin = client::TargetClient::load_trust(paths->trust_pin);
  if (!pin) return fail(ctx.console, pin.error());
  auto client = client::TargetClient::create(origins[0], origins[1], std::move(pin).value(), ctx.client_options);
  if (!client) return fail(ctx.console, client.error());
  TargetSecretStore secrets(ctx.store);
  auto config = client->enroll(*invitation, fs::path(**repository), secrets, paths->config);
  if (!config) return fail(ctx.console, config.error());
  ctx.console.out("VYR Target enrolled for repository " + config->repository_id +
                  ". Private keys are protected by " + std::string(platform::secret_store_name()) + ".");
  return 0;
}

// The four steps run in order and the line is printed only after the last, so a failure leaves no
// partial status on standard output. The words "is online" rest on the announcement having
// succeeded first.
int status(const Arguments& args, Context& ctx) {
  auto loaded = client_config(args, ctx.client_options);
  if (!loaded) return fail(ctx.console, loaded.error());
  TargetSecretStore secrets(ctx.store);
  if (auto announced = loaded->client.announce(loaded->config, secrets); !announced) {
    return fail(ctx.console, announced.error());
  }
  auto agents = loaded->client.agents(loaded->config, secrets);
  if (!agents) return fail(ctx.console, agents.error());
  auto repository = open_repository(loaded->config);
  if (!repository) return fail(ctx.console, repository.error());
  auto commits = repository->commits();
  if (!commits) return fail(ctx.console, repo_error(std::move(commits).error()));
  std::size_t online = 0;
  for (const auto& agent : *agents) online += agent.online ? 1 : 0;
  ctx.console.out("VYR Target is online. " + std::to_string(agents->size()) + " enrolled Agent(s); " +
                  std::to_string(online) + " currently online; " + std::to_string(commits->size()) +
                  " committed remote recovery point(s).");
  return 0;
}

// U+0000 to U+001F and U+007F to U+009F: a terminal would act on them.
bool has_control_character(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F.
    if (c == 0xc2 && i + 1 < utf8.size()) {
      // Worked bytes: C2 85 is U+0085 and is caught; C2 A0, the no-break space, passes because A0
      // lies above 9F. In C3 80 the 80 is only the tail of a letter, so a byte in that range
      // counts only after C2. This reading presumes valid UTF-8, which the caller tests first.
      const auto next = static_cast<unsigned char>(utf8[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

int invite_agent(const Arguments& args, Context& ctx) {
  auto loaded = client_config(args, ctx.client_options);
  if (!loaded) return fail(ctx.console, loaded.error());
  TargetSecretStore secrets(ctx.store);
  auto invitation = loaded->client.create_agent_invitation(loaded->config, secrets);
  if (!invitation) return fail(ctx.console, invitation.error());
  WipeOnExit wipe_invitation(*invitation);
  // The UTF-8 test must stay on the left, as the scan relies on it. A line feed (0A) is refused
  // too, which keeps the printed invitation to a single line.
  if (!text::is_valid_utf8(*invitation) || has_control_character(*invitation)) {
    return fail(ctx.console, TargetError::protocol("VYR returned an invalid agent invitation"));
  }
  // The invitation goes alone to standard output and the warning to standard error, so redirected
  // output holds nothing but the invitation.
  ctx.console.out(*invitation);
  ctx.console.err("This one-time invitation expires in one hour. Give it only to the intended VYR Agent.");
  return 0;
}

// The enrolled repository and the recovery point a local command works on.
// No request is sent, but the enrolment and its pin must hold.
struct SelectedPoint {
  TargetRepository repository;
  std::string commit;
};
TargetResult<SelectedPoint> select_point(const Arguments& args, Context& ctx) {
  auto loaded = client_config(args, ctx.client_options);
  if (!loaded) return err(std::move(loaded).error());
  auto repository = open_repository(loaded->config);
  if (!repository) return err(std::move(repository).error());
  auto commit = selected_commit(*repository, args);
  if (!commit) return err(std::move(commit).error());
  // The repository is moved out last, because selected_commit above still borrows it. The loaded
  // client and configuration end here; callers get only what local work needs.
  return SelectedPoint{std::move(repository).value(), std::move(commit).value()};
}

// The recovery point is settled before the keys are read, so a wrong option or an empty repository
// ends the command without touching the secret store's keys.
int verify(const Arguments& args, Context& ctx) {
  auto point = select_point(args, ctx);
  if (!point) return fail(ctx.console, point.error());
  TargetSecretStore secrets(ctx.store);
  // Called on the spot: the lambda gives the keys a scope that ends before anything is printed,
  // and lets either step return its error early.
  auto verified = [&]() -> TargetResult<repository::SnapshotVerification> {
    // The keys are wiped when they go out of scope, whatever the outcome.
    auto keys = client::repository_keys(secrets);
    if (!keys) return err(std::move(keys).error());
    auto result = point->repository.verify_snapshot(point->commit, *keys);
    if (!result) return err(repo_error(std::move(result).error()));
    return std::move(result).value();
  }();
  if (!verified) return fail(ctx.console, verified.error());
  // "zero errors" is fixed text, not a count: a failed verification has already returned above.
  ctx.console.out("Recovery Ready: " + std::to_string(verified->files) + " file(s), " +
                  std::to_string(verified->chunks) + " chunk(s), " + std::to_string(verified->bytes) +
                  " byte(s), zero errors.");
  return 0;
}

// The destination is required before the enrolment is loaded, so a call without it fails on the
// arguments alone.
int restore(const Arguments& args, Context& ctx) {
  auto destination = find_option(args, "--destination");
  if (!destination) return fail(ctx.console, destination.error());
  if (!*destination) return fail(ctx.console, TargetError::configuration("VYR restore requires --destination PATH"));
  auto point = select_point(args, ctx);
  if (!point) return fail(ctx.console, point.error());
  // Decrypted files inside the repository would be copied on by every
  // replica; a destination that holds the repository would bury it.
  const fs::path target(**destination);
  // Must come before the keys are read and the first file is written. With a repository at
  // /a/repo, both /a/repo/out and /a are refused.
  if (repository::paths_overlap_resolved(target, point->repository.root())) {
    return fail(ctx.console, repo_error(repository::RemoteRepositoryError::unsafe_restore_path()));
  }
  TargetSecretStore secrets(ctx.store);
  auto restored = [&]() -> TargetResult<repository::RestoreSummary> {
    auto keys = client::repository_keys(secrets);
    if (!keys) return err(std::move(keys).error());
    auto result = point->repository.restore_snapshot(point->commit, *keys, target);
    if (!result) return err(repo_error(std::move(result).error()));
    return std::move(result).value();
  }();
  if (!restored) return fail(ctx.console, restored.error());
  ctx.console.out("Restore complete: " + std::to_string(restored->files) + " file(s), " +
                  std::to_string(restored->bytes) + " byte(s).");
  return 0;
}

}  // namespace

fs::path default_trust_pin_path() { return VYR_TARGET_TRUST_PIN; }

int fail(Console& console, const TargetError& error) {
  console.err("VYR Target: " + error.message());
  return 1;
}

// The two options are independent: --state /x yields /x/config.json but leaves the pin at its
// installed path, and --trust moves only the pin.
TargetResult<StatePaths> state_paths(const Arguments& args) {
  auto state = find_option(args, "--state");
  if (!state) return err(std::move(state).error());
  fs::path dir;
  if (*state) {
    dir = fs::path(**state);
  } else {
    // Looked up only without --state, so a missing default folder cannot stop a call that names
    // its own.
    auto default_dir = state::config::default_state_directory();
    if (!default_dir) return err(std::move(default_dir).error());
    dir = *default_dir;
  }
  auto trust = find_option(args, "--trust");
  if (!trust) return err(std::move(trust).error());
  return StatePaths{dir / "config.json", *trust ? fs::path(**trust) : default_trust_pin_path()};
}

TargetResult<ClientConfig> client_config(const Arguments& args, const client::ClientOptions& options) {
  auto paths = state_paths(args);
  if (!paths) return err(std::move(paths).error());
  auto config = client::config::load(paths->config);
  if (!config) return err(std::move(config).error());
  auto pin = client::TargetClient::load_trust(paths->trust_pin);
  if (!pin) return err(std::move(pin).error());
  // Compared before create, so no client exists for a pin other than the enrolled one, and before
  // the pin is moved away below.
  if (pin->key_id != config->service_key_id) {
    return err(TargetError::configuration("The installed VYR trust pin does not match target enrollment"));
  }
  auto client =
      client::TargetClient::create(config->api_origin, config->connect_origin, std::move(pin).value(), options);
  if (!client) return err(std::move(client).error());
  return ClientConfig{std::move(client).value(), std::move(config).value(), std::move(paths).value()};
}

TargetResult<std::string> read_invitation(Console& console, int fd) {
  console.err("Paste the one-time VYR target invitation, then press Return:");
  // One byte at a time: what follows the line stays unread for whoever
  // reads the input next.
  std::array<char, kMaxInvitationLineBytes> line{};
  std::size_t length = 0;
  // Clears the buffer on every return, errors included. It is declared after the array and
  // therefore destroyed first, while the bytes are still there to overwrite.
  struct Wipe {
    std::array<char, kMaxInvitationLineBytes>& bytes;
    ~Wipe() { vyr::wipe(std::span<char>(bytes)); }
  } wipe_line{line};
  while (length < line.size()) {
    const ssize_t n = ::read(fd, &line[length], 1);
    if (n < 0) {
      // A signal during the read is no failure; length has not moved, so the same slot is read
      // again.
      if (errno == EINTR) continue;
      return err(TargetError::storage(vyr::files::system_error_text(errno)));
    }
    // End of input closes the line as a line feed does, so an invitation piped in without one is
    // accepted.
    if (n == 0) break;
    if (line[length++] == '\n') break;
  }
  const std::string_view text(line.data(), length);
  if (!text::is_valid_utf8(text)) return err(TargetError::storage("invitation is not UTF-8"));
  std::string trimmed = text::trim(text);
  // Outer white space is already gone: " abc " passes as "abc", while "abc def" makes two words
  // and is refused. An empty line has no words and comes back as an empty string.
  if (text::split_white_space(trimmed).size() > 1) {
    // This copy lies outside the buffer that wipe_line clears. On success it passes to the caller,
    // who then has to wipe it, as enroll does.
    wipe(trimmed);
    return err(TargetError::configuration("VYR target invitation is invalid"));
  }
  return trimmed;
}

TargetResult<std::string> selected_commit(const TargetRepository& repository, const Arguments& args) {
  auto commit = find_option(args, "--commit");
  if (!commit) return err(std::move(commit).error());
  if (*commit) {
    // Only the encoding is checked here; whether the repository holds such a recovery point shows
    // when the identifier is used.
    if (!text::is_valid_utf8(**commit)) return err(TargetError::configuration("VYR commit identifier is invalid"));
    return **commit;
  }
  auto commits = repository.commits();
  if (!commits) return err(repo_error(std::move(commits).error()));
  // Also guards front() below, which is undefined on an empty list. Taking the front as the newest
  // relies on commits() listing the newest first.
  if (commits->empty()) return err(TargetError::configuration("VYR target has no remote recovery points"));
  return commits->front().commit_id;
}

int run_program(const Arguments& args, Context& ctx) {
  const auto usage = [&] { return fail(ctx.console, TargetError::configuration(std::string(kUsage))); };
  // The empty test has to come first, since front() needs an element. Wrong usage ends like any
  // other failure, on standard error with status 1.
  if (args.empty() || !text::is_valid_utf8(args.front())) return usage();
  const std::string& command = args.front();
  // For "verify --commit X" the command is "verify" and rest holds "--commit" and "X", so an
  // option search never meets the command word.
  const Arguments rest(args.begin() + 1, args.end());
  if (command == "enroll") return enroll(rest, ctx);
  if (command == "status") return status(rest, ctx);
  if (command == "invite-agent") return invite_agent(rest, ctx);
  if (command == "run-once") return run_once_command(rest, ctx);
  if (command == "run") return run_command(rest, ctx);
  if (command == "verify") return verify(rest, ctx);
  if (command == "restore") return restore(rest, ctx);
  if (command == "version") {
    ctx.console.out("VYR Target " + std::string(client::kTargetVersion));
    return 0;
  }
  return usage();
}

}  // namespace vyr::receiver
