// The cloud credential's item text: the compact writer checked against
// Python's json, the strict reader's refusals, and the load through the
// secret store with its sentences.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/common/process.hpp"
#include "vyr/core/s3_credentials.hpp"

namespace vyr::core {
namespace {

// Copies the secret into an ordinary string so that it can be compared and printed; the values in
// these tests are made up.
std::string text_of(const SecretBytes& bytes) { return std::string(bytes.view()); }

// Python's compact form of {"accessKey":a,"secretAccessKey":s,"sessionToken":t or None}.
std::string python_compact(const std::string& a, const std::string& s, const std::optional<std::string>& t) {
  // Each value is passed as hex behind an "x", which the script strips again. Quotes, control
  // characters and non-ASCII bytes so reach Python unchanged, and an empty value still forms a
  // visible argument, "x".
  process::Command c;
  c.program = "/usr/bin/python3";
  c.args = {"-c",
            "import json,sys\n"
            "a=[bytes.fromhex(x[1:]).decode() for x in sys.argv[1:]]\n"
            "d={'accessKey':a[0],'secretAccessKey':a[1],'sessionToken':a[2] if len(a)>2 else None}\n"
            "sys.stdout.buffer.write(json.dumps(d,separators=(',',':'),ensure_ascii=False).encode())",
            "x" + hex::encode(a), "x" + hex::encode(s)};
  // A missing token is shown by a missing third argument, which becomes null. An empty token is
  // sent as "x" and becomes "", so the two stay apart.
  if (t) c.args.push_back("x" + hex::encode(*t));
  auto r = process::run_capture(c);
  // If Python cannot be run the check fails here, and the empty result then differs from the
  // written text as well.
  EXPECT_TRUE(r.ok() && r->exit.success());
  return r.ok() ? r->out : std::string();
}

// Goes both ways for each case: the written text must equal Python's byte for byte, and reading it
// must return the original fields. The first half catches a writer and reader that agree with each
// other on a wrong form.
TEST(S3CredentialsText, CompactFormIsPythonsAndReadsBack) {
  struct Case {
    std::string access, secret;
    std::optional<std::string> token;
  };
  // The third row holds what a writer may escape differently: quote, backslash, tab, line feed and
  // other control characters, but also 0x7f, é and U+2028, which Python leaves as they are here.
  // The last row checks that an empty token does not turn into a missing one.
  const std::vector<Case> cases = {
      {"AKIA", "secret-key", std::nullopt},
      {"AKIA", "  edge spaces  ", std::string("tok/en+=")},
      {"k\"ey\\", "tab\tline\nctl\x01\x1f\x7f", std::string("caf\xc3\xa9 \xe2\x80\xa8")},
      {"", "", std::string("")},
  };
  for (const Case& c : cases) {
    auto written = s3_credentials_json(S3Credentials{c.access, c.secret, c.token});
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(text_of(*written), python_compact(c.access, c.secret, c.token));
    auto back = read_s3_credentials(written->view());
    ASSERT_TRUE(back.has_value()) << text_of(*written);
    EXPECT_EQ(back->access_key, c.access);
    EXPECT_EQ(back->secret_access_key, c.secret);
    EXPECT_EQ(back->session_token, c.token);
  }
  // A text that is not UTF-8 cannot be written as it was given.
  EXPECT_FALSE(s3_credentials_json(S3Credentials{"AKIA", "bad\xff", std::nullopt}).has_value());
}

TEST(S3CredentialsText, ReaderRefusesAnythingButOneCredentialObject) {
  // The repeated key matters because many JSON readers silently keep one of the two values; here
  // the whole text is refused.
  const char* refused[] = {
      R"({"secretAccessKey":"s","sessionToken":null})",                      // missing key
      R"({"accessKey":"a","sessionToken":null})",                            // missing secret
      R"({"accessKey":"a","secretAccessKey":12345678})",                     // a number
      R"({"accessKey":"a","secretAccessKey":null})",                         // null secret
      R"({"accessKey":"a","secretAccessKey":"s","sessionToken":5})",         // token of another kind
      R"({"accessKey":"a","accessKey":"b","secretAccessKey":"s"})",          // repeated key
      R"({"accessKey":"a","secretAccessKey":"s"}x)",                         // trailing garbage
      R"({"accessKey":"a","secretAccessKey":"s"}{})",                        // two objects
      R"(["a","s"])",                                                        // not an object
      "\xef\xbb\xbf{\"accessKey\":\"a\",\"secretAccessKey\":\"s\"}",         // byte-order mark
      "",
  };
  for (const char* text : refused) EXPECT_FALSE(read_s3_credentials(text).has_value()) << text;

  // The limits of the strictness: white space around the object and an unknown member are
  // accepted, and an absent sessionToken reads the same as null.
  auto extra = read_s3_credentials(" \n{\"accessKey\":\"a\",\"secretAccessKey\":\"s\",\"region\":[1]}\t ");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->access_key, "a");
  EXPECT_EQ(extra->secret_access_key, "s");
  EXPECT_FALSE(extra->session_token.has_value());
  auto nul = read_s3_credentials(std::string_view("{\"accessKey\":\"a\",\"secretAccessKey\":\"s\\u0000\"}"));
  ASSERT_TRUE(nul.has_value());
  EXPECT_EQ(nul->secret_access_key, std::string("s\0", 2));
}

class S3CredentialsLoad : public testing::CoreTest {};

// The steps share one store and build on each other: no item, a good item, a good item that cannot
// be read, and an item with unusable content.
TEST_F(S3CredentialsLoad, ReadsTheItemOrNamesTheSystemKeyring) {
  auto state = make_state();
  EXPECT_EQ(cloud_credential_service(), std::string(VYR_APP_IDENTIFIER) + ".cloud-replica");
  auto missing = load_s3_credentials(*state);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "The cloud credential is unavailable in the system keyring.");
  EXPECT_EQ(cloud_credential_not_accepted(), "The system keyring did not accept the cloud credential.");

  keep_cloud_credential("AKIA", "secret-key", std::string("token"));
  auto loaded = load_s3_credentials(*state);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->access_key, "AKIA");
  EXPECT_EQ(loaded->session_token, std::optional<std::string>("token"));

  // The good item is still there, but reading it fails. The caller gets the same sentence as for a
  // missing item.
  secrets_.refuse_reads(kCloudCredentialAccount);
  EXPECT_EQ(load_s3_credentials(*state).error(), "The cloud credential is unavailable in the system keyring.");
  // Reads must work again, or the next load would stop at the refusal and not get as far as the
  // content.
  secrets_.allow(kCloudCredentialAccount);

  // Well-formed JSON without secretAccessKey, so the load fails on the credential's shape and not
  // on its syntax.
  const std::string bad = R"({"accessKey":"AKIA"})";
  // Written over the good item under the same service and account; the load below then sees the
  // new content.
  ASSERT_TRUE(secrets_
                  .add(cloud_credential_service(), kCloudCredentialAccount,
                       std::span(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()))
                  .ok());
  EXPECT_EQ(load_s3_credentials(*state).error(), "The cloud credential in the system keyring is not valid.");
  EXPECT_TRUE(secrets_.peek(cloud_credential_service(), kCloudCredentialAccount).has_value());  // the item stays
}

}  // namespace
}  // namespace vyr::core
