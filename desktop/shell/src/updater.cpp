/*
 * Finds a newer release over HTTPS and installs it by exchanging package folders. check fetches
 * and parses the release document, compares versions and keeps the offer under a new id;
 * download_and_install looks up that id, fetches the package and hands it to install_package.
 * There the Ed25519 signature is verified before anything reaches the disk, then the package is
 * unpacked in a staging folder beside the installed one, its version compared and the two folders
 * swapped. The mutex guards the offers and the id counter, and is not held during transfers.
 */
#include "vyr/shell/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "vyr/common/base64.hpp"
#include "vyr/common/files.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/json_record.hpp"
#include "vyr/common/process.hpp"
#include "vyr/shell/generated_config.hpp"
#include "vyr/shell/restart.hpp"

namespace vyr::shell {
namespace {

namespace fs = std::filesystem;

// A package download may be slow; the check itself has the page's time-out.
constexpr long kDownloadTimeoutMs = 15 * 60 * 1000;
// Only an upper bound: fetch takes the smaller of this and the whole time-out, so a 5 second check
// gives connecting 5 seconds and a package download gives it 15.
constexpr long kConnectTimeoutMs = 15 * 1000;

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

struct Body {
  std::string bytes;
  std::size_t limit;
  bool overflow = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  // Tested before appending, so the body never grows past its limit. With a limit of 100 and 90
  // bytes held, a chunk of 20 is refused whole. The flag lets fetch tell this case from other
  // write errors.
  if (body->bytes.size() + n > body->limit) {
    body->overflow = true;
    return 0;  // aborts the transfer
  }
  body->bytes.append(data, n);
  return n;
}

// Each failure text names what the page sorts failures by: the time-out,
// the unresolved host, the certificate, the connection or the HTTP status.
std::string transfer_failure(CURLcode code, const char* detail) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "The update request timed out.";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "The update host name could not be resolved.";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return "The update server's TLS certificate could not be verified.";
    case CURLE_COULDNT_CONNECT:
      return "The update server could not be reached: connect failed.";
    default:
      return std::string("The update transfer failed: ") + (detail[0] != '\0' ? detail : curl_easy_strerror(code));
  }
}

void init_curl_once() {
  // A local static is initialised once even when several threads arrive together, so the global
  // set-up runs a single time.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)code;
}

// GET over HTTPS with verification on; the body when the status is 200.
Result<std::string, std::string> fetch(const std::string& url, long timeout_ms, std::size_t limit,
                                       const std::optional<fs::path>& ca_file) {
  init_curl_once();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return err("The update transfer failed: the HTTP library could not be initialised.");
  CURL* e = easy.get();
  // Starts empty, which transfer_failure takes as a sign to use libcurl's general text for the
  // code instead.
  char detail[CURL_ERROR_SIZE] = {};
  Body body{{}, limit};
  bool ok = curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail) == CURLE_OK;
  // After one refused setting the rest are skipped, so a single test of ok below is enough.
  // curl_easy_setopt is variadic and cannot convert its argument, which is why numbers are passed
  // as long and the null path is cast to a pointer type.
  const auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // A configured authority file replaces the default set; the directory is cleared as well, or its
  // certificates would still count.
  if (ca_file) {
    set(CURLOPT_CAINFO, ca_file->c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, kConnectTimeoutMs));
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
  if (!ok) return err("The update transfer failed: the HTTP library refused a setting.");
  const CURLcode code = curl_easy_perform(e);
  // Must come before the test of code, because a refused chunk also makes the transfer fail, and
  // the caller would get the general transfer text.
  if (body.overflow) return err("The update service's answer is larger than allowed.");
  if (code != CURLE_OK) return err(transfer_failure(code, detail));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so a 302 ends here as a failure too.
  if (status != 200) return err("The update service answered with HTTP status " + std::to_string(status) + ".");
  return std::move(body.bytes);
}

std::string fresh_suffix() {
  std::array<std::uint8_t, 8> bytes{};
  // Without random bytes the process id has to do. A clash with an existing folder is still
  // caught, because mkdir fails on a name that is taken.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::to_string(::getpid());
  return hex::encode(bytes);
}

// Removes the staging folder on whichever path install_package returns. After a successful
// exchange that folder holds the old package. Removal errors are dropped, as a destructor has
// nobody to report them to.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

Status unpack(const fs::path& archive, const fs::path& into) {
  process::Command tar;
  tar.program = "/bin/tar";
  // Extracted files belong to the user running tar, not to the owner recorded in the archive,
  // which matters when running as root. The target folder must already exist.
  tar.args = {"-x", "-z", "--no-same-owner", "-f", archive.string(), "-C", into.string()};
  auto child = process::Child::spawn(tar);
  if (!child) return err("The update package could not be unpacked: " + child.error());
  std::string last;
  auto exit = (*child)->wait([&](process::Stream stream, std::string_view line) {
    if (stream == process::Stream::err && last.size() < 400) last = std::string(line);
  });
  if (!exit.success()) {
    while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
    return err("The update package could not be unpacked" + (last.empty() ? std::string(".") : ": " + last));
  }
  return ok_status();
}

}  // namespace

Result<LatestRelease, std::string> parse_latest_release(std::string_view bytes) {
  // The size is checked before parsing, so an oversized document costs no parsing work.
  if (bytes.size() > kMaxLatestReleaseBytes) return err("The latest-release document is larger than allowed.");
  auto doc = json::parse_strict(bytes);
  if (!doc) return err("The latest-release document is not valid JSON.");
  auto release = json::read_record<LatestRelease>(
      *doc, "The latest-release document", {"version", "notes", "pub_date", "url", "signature"},
      [](const json::Record& r, LatestRelease& out, std::string& fault) {
        std::string signature;
        if (!(json::take(r.text("version"), out.version, fault) && json::take(r.optional_text("notes"), out.notes, fault) &&
              json::take(r.optional_text("pub_date"), out.pub_date, fault) && json::take(r.text("url"), out.url, fault) &&
              json::take(r.text("signature"), signature, fault))) {
          return false;
        }
        if (!parse_semantic_version(out.version) || !valid_expected_version(out.version)) {
          fault = r.fault("version", "must be a semantic version");
          return false;
        }
        if (out.url.rfind("https://", 0) != 0) {
          fault = r.fault("url", "must be an https address");
          return false;
        }
        // Decoding here means a malformed signature is refused before the release can be offered,
        // and signature_valid later gets raw bytes. An Ed25519 signature has 64 bytes.
        auto decoded = base64::decode(signature);
        if (!decoded || decoded->size() != 64) {
          fault = r.fault("signature", "must be the Base64 form of a 64-byte signature");
          return false;
        }
        out.signature = std::move(*decoded);
        return true;
      });
  if (!release) return err(std::move(release.error()));
  return release;
}

Result<UpdateKey, std::string> parse_update_public_key(std::string_view line) {
  constexpr std::string_view bad = "The configured update key is not in the public-key file form.";
  // The setting is Base64 around a whole text file: a comment line, then a key line that is Base64
  // again. The key line must end in a newline, which is cut off before the second decoding.
  auto file = base64::decode(line);
  if (!file) return err(std::string(bad));
  const std::string text(file->begin(), file->end());
  const std::size_t first_end = text.find('\n');
  if (first_end == std::string::npos || text.rfind("untrusted comment:", 0) != 0) return err(std::string(bad));
  std::string key_line = text.substr(first_end + 1);
  if (key_line.empty() || key_line.back() != '\n') return err(std::string(bad));
  key_line.pop_back();
  auto key = base64::decode(key_line);
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') return err(std::string(bad));
  UpdateKey out{};
  // The 42 decoded bytes are the two letters 'Ed', eight bytes that are not used here, and the 32
  // bytes of the raw key, hence the offset of 10.
  std::copy(key->begin() + 10, key->end(), out.begin());
  return out;
}

bool signature_valid(const UpdateKey& key, std::span<const std::uint8_t> signature, std::string_view data) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named and the data goes through one call below.
  // A failed set-up counts as an invalid signature.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_semantic_version(a);
  auto y = parse_semantic_version(b);
  if (!x || !y) return std::nullopt;
  const auto three = [](const SemanticVersion& v) { return std::array{v.major, v.minor, v.patch}; };
  // Arrays compare element by element as numbers, so 1.10.0 ranks above 1.9.9 because 10 is
  // greater than 9.
  if (three(*x) != three(*y)) return three(*x) < three(*y) ? -1 : 1;
  // A release ranks above its pre-releases; pre-release identifiers compare
  // numerically when both are numbers, numbers below words, else as text.
  if (x->pre_release.empty() || y->pre_release.empty()) {
    if (x->pre_release.empty() == y->pre_release.empty()) return 0;
    return x->pre_release.empty() ? 1 : -1;
  }
  std::string_view p = x->pre_release, q = y->pre_release;
  while (true) {
    // Takes the first identifier off the front: "beta.2" yields "beta" and leaves "2", and the
    // next call yields "2" and leaves nothing.
    const auto cut = [](std::string_view& s) {
      const std::size_t dot = s.find('.');
      std::string_view id = s.substr(0, dot);
      s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
      return id;
    };
    // When all identifiers so far were equal, the shorter list ranks lower: "beta" against
    // "beta.1" gives -1 in the second round.
    if (p.empty() || q.empty()) return p.empty() == q.empty() ? 0 : (p.empty() ? -1 : 1);
    const std::string_view i = cut(p), j = cut(q);
    const auto numeric = [](std::string_view id) {
      return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const bool ni = numeric(i), nj = numeric(j);
    int c = 0;
    if (ni && nj) {
      // Comparing lengths before digits orders numbers of any size without converting them, so
      // nothing can overflow: "9" is below "10" because it is shorter. This relies on there being
      // no leading zeros.
      c = i.size() != j.size() ? (i.size() < j.size() ? -1 : 1) : i.compare(j);
    } else if (ni != nj) {
      c = ni ? -1 : 1;
    } else {
      c = i.compare(j);
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
}

NetworkUpdater::NetworkUpdater(UpdaterSettings settings) : settings_(std::move(settings)) {}

Result<json::Json, std::string> NetworkUpdater::check(std::uint64_t timeout_ms) {
  // Zero is raised to 1 because libcurl reads a zero time-out as no limit. The cap of 600000 ms is
  // ten minutes and keeps the cast to long in range.
  const long timeout = static_cast<long>(std::min<std::uint64_t>(std::max<std::uint64_t>(timeout_ms, 1), 600000));
  auto bytes = fetch(settings_.endpoint, timeout, kMaxLatestReleaseBytes, settings_.ca_file);
  if (!bytes) return err(std::move(bytes.error()));
  auto release = parse_latest_release(*bytes);
  if (!release) return err(std::move(release.error()));
  auto order = compare_versions(release->version, settings_.current_version);
  if (!order) return err("The running version is not a semantic version.");
  // A null answer means there is nothing newer; the same version and an older one both end here.
  if (*order <= 0) return json::Json(nullptr);

  json::Json update = json::Json::object();
  std::lock_guard<std::mutex> lk(mu_);
  // Ids count upwards, so one kept from an earlier check finds no entry in download_and_install
  // instead of silently meaning another release.
  const std::uint64_t rid = next_rid_++;
  update["rid"] = rid;
  update["currentVersion"] = settings_.current_version;
  update["version"] = release->version;
  update["date"] = json::nullable(release->pub_date);
  update["body"] = json::nullable(release->notes);
  update["rawJson"] = *json::parse_strict(*bytes);
  offered_.clear();  // only the newest offer can be installed
  offered_.emplace(rid, std::move(*release));
  return update;
}

Status NetworkUpdater::download_and_install(std::uint64_t rid) {
  LatestRelease release;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = offered_.find(rid);
    if (it == offered_.end()) return err("The update to install is no longer offered; check for updates again.");
    // Copied under the lock, so a check that clears the offers during the long download does not
    // disturb this install.
    release = it->second;
  }
  auto package = fetch(release.url, kDownloadTimeoutMs, kMaxPackageBytes, settings_.ca_file);
  if (!package) return err(std::move(package.error()));
  return install_package(settings_, release, *package);
}

Status install_package(const UpdaterSettings& settings, const LatestRelease& release, std::string_view package) {
  auto key = parse_update_public_key(settings.public_key);
  if (!key) return err(std::move(key.error()));
  if (!signature_valid(*key, release.signature, package)) {
    return err("The downloaded update's signature does not match the configured update key; nothing was installed.");
  }

  const fs::path installed = settings.package_folder;
  // Staging sits in the same parent folder because the final exchange cannot cross file systems.
  // For /opt/pkg the name is /opt/.pkg-update- followed by the suffix.
  const fs::path staging = installed.parent_path() / ("." + installed.filename().string() + "-update-" + fresh_suffix());
  if (::mkdir(staging.c_str(), 0700) != 0) {
    return err("The update could not be prepared beside the installed package: " + files::system_error_text(errno));
  }
  // Set up only after mkdir succeeded, so a folder that already had this name is not deleted.
  RemoveOnExit cleanup{staging};
  const fs::path archive = staging / "package.tar.gz";
  const fs::path unpacked = staging / "unpacked";
  {
    const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return err("The update could not be written: " + files::system_error_text(errno));
    // The result is kept rather than tested at once, so the descriptor is closed on success and on
    // failure, and before tar opens the archive.
    const int rc = files::write_all(fd, package);
    ::close(fd);
    if (rc != 0) return err("The update could not be written: " + files::system_error_text(rc));
  }
  if (::mkdir(unpacked.c_str(), 0700) != 0) {
    return err("The update could not be prepared beside the installed package: " + files::system_error_text(errno));
  }
  if (auto s = unpack(archive, unpacked); !s) return s;

  // The archive must hold a top folder with the same name as the installed package.
  const fs::path fresh = unpacked / installed.filename();
  auto plist = files::read_bounded(fresh / "Contents" / "Info.plist", kMaxInfoPlistBytes);
  std::optional<std::string> version;
  if (plist) {
    if (auto v = read_bundle_version(*plist)) version = std::move(*v);
  }
  // The signature covers the package bytes but not the version in the release document. This
  // comparison stops a correctly signed older package from being installed under a newer number.
  // An unreadable property list counts as a mismatch.
  if (!version || *version != release.version) {
    return err("The update package does not report version " + release.version + "; nothing was installed.");
  }
  // Both folders keep their paths: the new package takes the installed path
  // in one step, and the old one lands in the staging folder to be removed.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
    return err("The update could not replace the installed package: " + files::system_error_text(errno));
  }
  (void)files::sync_directory(installed.parent_path());
  return ok_status();
}

std::optional<UpdaterSettings> build_updater_settings(const std::string& endpoint, const std::string& public_key,
                                                      const std::string& current_version,
                                                      const fs::path& executable) {
#ifdef VYR_UPDATER_ENABLED
  // Three steps up from /opt/pkg/Contents/MacOS/app pass MacOS and Contents and arrive at
  // /opt/pkg. An executable outside this layout would give a wrong folder, which install_package
  // would then try to replace.
  UpdaterSettings s;
  s.endpoint = endpoint;
  s.public_key = public_key;
  s.current_version = current_version;
  // <package>/Contents/MacOS/<executable>
  s.package_folder = executable.parent_path().parent_path().parent_path();
  return s;
#else
  (void)endpoint;
  (void)public_key;
  (void)current_version;
  (void)executable;
  return std::nullopt;
#endif
}

}  // namespace vyr::shell
