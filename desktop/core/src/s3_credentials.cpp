/*
 * Converts S3 credentials to and from the JSON text held in the secret store, and wipes the
 * working copies it makes on the way. Writing measures the text first, builds it in one reserved
 * buffer and hands it over as SecretBytes; reading parses strictly, fills the record and wipes the
 * parsed tree. Loading joins the store lookup to the reader and reduces every failure to a fixed
 * sentence that tells nothing of the content.
 */
#include "vyr/core/s3_credentials.hpp"

#include <cstring>

#include "vyr/common/json.hpp"
#include "vyr/common/json_record.hpp"
#include "vyr/common/text.hpp"
#include "vyr/platform/secret_store.hpp"

#ifndef VYR_APP_IDENTIFIER
#error "VYR_APP_IDENTIFIER is a build setting"
#endif

namespace vyr::core {
namespace {

// A JSON string body as the common writer escapes it: the quote, the
// backslash and the control characters; everything else as it is.
std::size_t escaped_size(std::string_view text) {
  // Must agree with append_escaped case by case, or the reserved buffer comes out too small. The
  // surrounding quotes are not counted. A letter, a quote and the byte 0x01 make 1 + 2 + 6 = 9.
  std::size_t n = 0;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 2;
    } else if (c < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

// Appends into capacity reserved beforehand, so the text never moves and
// leaves no unwiped copy behind.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Read as unsigned, so that UTF-8 bytes from 0x80 up are not negative and mistaken for control
  // characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Any fault makes the whole text not valid; which one is never shown.
const json::RecordWords kCredentialWords{
    [](std::string_view) { return std::string(); },
    nullptr,
    [](std::string_view, std::string_view) { return std::string(); },
    [](std::string_view, std::string_view, std::string_view) { return std::string(); },
    "", "x", "x", "x", "x", "x", "x", "x", "x", "x",
};

}  // namespace

S3Credentials::S3Credentials(std::string access, std::string secret, std::optional<std::string> token)
    : access_key(std::move(access)), secret_access_key(std::move(secret)), session_token(std::move(token)) {}

S3Credentials& S3Credentials::operator=(S3Credentials&& other) noexcept {
  // Without this test, assigning an object to itself would wipe the very keys it should keep.
  if (this != &other) {
    // The old keys are wiped first, since a string move may just release or reuse their memory
    // without clearing it.
    wipe_all();
    access_key = std::move(other.access_key);
    secret_access_key = std::move(other.secret_access_key);
    session_token = std::move(other.session_token);
  }
  return *this;
}

S3Credentials::~S3Credentials() { wipe_all(); }

void S3Credentials::wipe_all() noexcept {
  wipe(access_key);
  wipe(secret_access_key);
  if (session_token) wipe(*session_token);
}

std::string cloud_credential_service() { return std::string(VYR_APP_IDENTIFIER) + ".cloud-replica"; }

std::string cloud_credential_unavailable() {
  return "The cloud credential is unavailable in " + std::string(platform::secret_store_name()) + ".";
}

std::string cloud_credential_not_accepted() {
  return platform::secret_store_name_first() + " did not accept the cloud credential.";
}

std::string cloud_credential_not_valid() {
  return "The cloud credential in " + std::string(platform::secret_store_name()) + " is not valid.";
}

std::optional<SecretBytes> s3_credentials_json(const S3Credentials& c) {
  std::string_view token = c.session_token ? std::string_view(*c.session_token) : std::string_view();
  for (std::string_view t : {std::string_view(c.access_key), std::string_view(c.secret_access_key), token}) {
    // append_escaped copies high bytes unchanged, so text that is not UTF-8 would make invalid
    // JSON; it is refused before anything is built. A missing token is checked as empty text and
    // passes.
    if (!text::is_valid_utf8(t)) return std::nullopt;
  }
  constexpr std::string_view kAccess = "{\"accessKey\":", kSecret = ",\"secretAccessKey\":",
                             kToken = ",\"sessionToken\":";
  // Each string adds 2 for its quotes, a missing token adds 4 for null, and the last 1 is the
  // closing brace. Keys "ab" and "c" without a token give 13 + 4 + 19 + 3 + 16 + 4 + 1 = 60.
  const std::size_t size = kAccess.size() + escaped_size(c.access_key) + 2 + kSecret.size() +
                           escaped_size(c.secret_access_key) + 2 + kToken.size() +
                           (c.session_token ? escaped_size(token) + 2 : 4) + 1;
  std::string out;
  // Set up before the first secret byte is written, so the buffer is wiped however the function
  // ends.
  WipeOnExit wiped(out);
  // Growing the string later would free the old block with key text still in it; the exact size
  // rules that out.
  out.reserve(size);
  out += kAccess;
  append_escaped(out, c.access_key);
  out += kSecret;
  append_escaped(out, c.secret_access_key);
  out += kToken;
  if (c.session_token) {
    append_escaped(out, token);
  } else {
    out += "null";
  }
  out += "}";
  SecretBytes bytes(out.size());
  if (!out.empty()) std::memcpy(bytes.data(), out.data(), out.size());
  return bytes;
}

std::optional<S3Credentials> read_s3_credentials(std::string_view data) {
  auto parsed = json::parse_strict(data);
  if (!parsed) return std::nullopt;
  json::Json& tree = *parsed;
  auto read = json::read_record<S3Credentials>(
      tree, "", {}, kCredentialWords, [](const json::Record& r, S3Credentials& c, std::string& fault) {
        // The chain stops at the first field that fails, and the whole record is then refused.
        return json::take(r.text("accessKey"), c.access_key, fault) &&
               json::take(r.text("secretAccessKey"), c.secret_access_key, fault) &&
               json::take(r.optional_text("sessionToken"), c.session_token, fault);
      });
  // Wiped before the result is looked at, so a refused record leaves no key text in the tree
  // either.
  json::wipe_texts(tree);
  if (!read) return std::nullopt;
  return std::move(*read);
}

Result<S3Credentials, std::string> load_s3_credentials(AppState& state) {
  auto found = state.secret_store.find(cloud_credential_service(), kCloudCredentialAccount);
  if (!found) return err(cloud_credential_unavailable());
  // `found` has to stay alive here, because the reader works on a view of its bytes.
  auto credentials = read_s3_credentials(found->view());
  if (!credentials) return err(cloud_credential_not_valid());
  return std::move(*credentials);
}

}  // namespace vyr::core
