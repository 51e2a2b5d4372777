// The updater against a fake update service: HTTPS on 127.0.0.1 with a
// throw-away CA, packages signed by the openssl command with a throw-away
// Ed25519 key made here. cpp-httplib's pkg-config entry turns its TLS on.
#include <httplib.h>

#include "vyr/shell/updater.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "shell_support.hpp"
#include "vyr/common/base64.hpp"
#include "vyr/shell/restart.hpp"
#include "vyr/test_support/source_tree.hpp"

namespace shell_test {
namespace {

// Builds the smallest property list the tests need: one version key. The same text shape serves as
// the installed package's Info.plist, as the new package's, and as input to read_bundle_version at
// the end of the install test.
std::string plist_of(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>\n";
}

// Every file under `root` with its bytes, to show a tree unchanged.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders are recorded too, so an empty folder that appears or disappears also counts as a
    // change. Keys are relative paths in a sorted map, so two snapshots compare equal whatever
    // order the file system lists entries in.
    out[fs::relative(entry.path(), root).string()] = entry.is_regular_file() ? read_file(entry.path()) : "<folder>";
  }
  return out;
}

// The configured-key line for an openssl Ed25519 private key file.
std::string key_line_of(const fs::path& key_pem, const fs::path& dir) {
  const fs::path der = dir / "pub.der";
  run_tool("/usr/bin/openssl", {"pkey", "-in", key_pem.string(), "-pubout", "-outform", "DER", "-out", der.string()});
  const std::string spki = read_file(der);
  // The key line is 42 bytes before encoding: "Ed", an 8-byte key id and the 32-byte raw key. A
  // DER Ed25519 public key ends with those 32 raw bytes, so taking the tail drops the algorithm
  // header in front of them.
  const std::string key_line = base64::encode("Ed" + std::string("\x01\x02\x03\x04\x05\x06\x07\x08") +
                                              spki.substr(spki.size() - 32));
  // The two-line text is encoded a second time as a whole, so the key itself ends up under two
  // layers of base64.
  return base64::encode("untrusted comment: throw-away test key\n" + key_line + "\n");
}

std::string sign(const fs::path& key_pem, const fs::path& file) {
  const fs::path sig = file.string() + ".sig";
  run_tool("/usr/bin/openssl",
           {"pkeyutl", "-sign", "-rawin", "-inkey", key_pem.string(), "-in", file.string(), "-out", sig.string()});
  return base64::encode(read_file(sig));
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path d = dir.path();
    // This has to run first, because the server below loads its certificate and key from this
    // folder and the settings take their CA file from it.
    run_tool("/usr/bin/python3", {(test_support::source_root() / "testing/fake-relay/make_certs.py").string(), d.string()});
    // Only key.pem becomes the configured key. foreign.pem makes signatures that are well formed
    // but come from a key the updater was not given.
    for (const char* name : {"key.pem", "foreign.pem"}) {
      run_tool("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", (d / name).string()});
    }
    // The installed package and a newer one, packed as the service serves it.
    installed = d / "apps" / "Vyr";
    write_file(installed / "Contents" / "Info.plist", plist_of("0.4.12"));
    write_file(installed / "Contents" / "MacOS" / "vyr-desktop", "old program");
    write_file(d / "new" / "Vyr" / "Contents" / "Info.plist", plist_of("0.4.13"));
    write_file(d / "new" / "Vyr" / "Contents" / "MacOS" / "vyr-desktop", "new program");
    // -C makes the archive's entries start at Vyr/ and not at the temporary folder's path.
    run_tool("/bin/tar", {"-c", "-z", "-f", (d / "pkg.tar.gz").string(), "-C", (d / "new").string(), "Vyr"});
    package = read_file(d / "pkg.tar.gz");
    // The signature covers the compressed archive's bytes only. The version, notes and address in
    // the release document are outside it.
    good_signature = sign(d / "key.pem", d / "pkg.tar.gz");

    server = std::make_unique<httplib::SSLServer>((d / "server.pem").c_str(), (d / "server.key").c_str());
    // Handlers run on the server's threads while the test body changes the answers, so each one
    // takes the lock before reading them.
    server->Get("/v1/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu);
      res.status = status;
      res.set_content(document, "application/json");
    });
    server->Get("/pkg.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu);
      res.set_content(served_package, "application/gzip");
    });
    server->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lk(mu);
      // Blocks until TearDown sets the flag, so a client of /slow can finish only through its own
      // timeout. The wait gives up the lock, which lets serve() and the other handlers carry on
      // meanwhile.
      released.wait(lk, [this] { return release_slow; });
      res.set_content("{}", "application/json");
    });
    // Binding comes before the thread starts because url() needs the real port, both for the
    // settings below and for the documents serve() writes.
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server->listen_after_bind(); });

    settings.endpoint = url("/v1/latest.json");
    settings.public_key = key_line_of(d / "key.pem", d);
    settings.current_version = "0.4.12";
    settings.package_folder = installed;
    settings.ca_file = d / "ca.pem";
  }

  void TearDown() override {
    {
      // The flag is set and the waiters are woken before the server stops. A handler still waiting
      // in /slow would otherwise keep the server from finishing, and the join below would hang.
      std::lock_guard<std::mutex> lk(mu);
      release_slow = true;
    }
    released.notify_all();
    server->stop();
    thread.join();
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }

  // Publishes a release document together with the package bytes and resets the status to 200.
  // Nothing checks that the arguments agree, so a test can pair a version, signature and package
  // that do not belong together. Without a signature the field is left out, not sent empty.
  void serve(const std::string& version, const std::optional<std::string>& signature, const std::string& bytes) {
    json::Json doc = {{"version", version}, {"notes", "Faster verification."}, {"url", url("/pkg.tar.gz")}};
    if (signature) doc["signature"] = *signature;
    std::lock_guard<std::mutex> lk(mu);
    document = json::to_compact(doc);
    served_package = bytes;
    status = 200;
  }

  TempDir dir;
  fs::path installed;
  std::string package;
  std::string good_signature;
  // Held by pointer because the certificate paths exist only once SetUp has run.
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  shell::UpdaterSettings settings;

  std::mutex mu;  // guards the five below
  std::string document;
  std::string served_package;
  int status = 200;
  bool release_slow = false;
  std::condition_variable released;
};

TEST_F(UpdaterTest, InstallsOnlyAPackageSignedWithTheConfiguredKey) {
  std::string flipped = package;
  // Flipping the lowest bit of the middle byte always changes it and keeps the length, so the size
  // cannot give the change away.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  const std::string foreign = sign(dir.path() / "foreign.pem", dir.path() / "pkg.tar.gz");
  // The snapshot starts at the parent folder, so anything left beside the installed package shows
  // up as well as changes inside it.
  const auto before = tree_of(installed.parent_path());
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> signature;
    const char* failure;  // in the check's or the installation's text
  };
  const Case refused[] = {
      {"flipped byte", flipped, good_signature, "signature does not match"},
      {"foreign key", package, foreign, "signature does not match"},
      {"missing signature", package, std::nullopt, "\"signature\" is missing"},
  };
  for (const Case& c : refused) {
    serve("0.4.13", c.signature, c.bytes);
    // Each case gets a fresh updater. The refusal may come from the check or from the
    // installation, and the text of whichever refused is compared.
    shell::NetworkUpdater updater(settings);
    auto offered = updater.check(5000);
    std::string failure;
    if (!offered) {
      failure = offered.error();
    } else {
      // The rid comes from the check's answer, so an installation needs a successful check first.
      auto installed_now = updater.download_and_install((*offered)["rid"].get<std::uint64_t>());
      ASSERT_FALSE(installed_now) << c.name;
      failure = installed_now.error();
    }
    EXPECT_NE(failure.find(c.failure), std::string::npos) << c.name << ": " << failure;
    EXPECT_EQ(tree_of(installed.parent_path()), before) << c.name;
  }

  // The same version as the running one is no update.
  serve("0.4.12", good_signature, package);
  auto same = shell::NetworkUpdater(settings).check(5000);
  ASSERT_TRUE(same) << same.error();
  // No update is a success holding JSON null, distinct from a failed check.
  EXPECT_TRUE(same->is_null());

  serve("0.4.13", good_signature, package);
  shell::NetworkUpdater updater(settings);
  auto offered = updater.check(5000);
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_EQ((*offered)["version"], "0.4.13");
  EXPECT_EQ((*offered)["currentVersion"], "0.4.12");
  EXPECT_EQ((*offered)["body"], "Faster verification.");
  EXPECT_TRUE((*offered)["rawJson"].is_object());
  auto done = updater.download_and_install((*offered)["rid"].get<std::uint64_t>());
  ASSERT_TRUE(done) << done.error();
  // Same path, new package; the old one and the staging folder are gone, so
  // the restart's check of Info.plist at the installed path now passes.
  auto version = shell::read_bundle_version(read_file(installed / "Contents" / "Info.plist"));
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "0.4.13");
  EXPECT_EQ(read_file(installed / "Contents" / "MacOS" / "vyr-desktop"), "new program");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(installed.parent_path())) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"Vyr"});
}

TEST_F(UpdaterTest, AVersionTheUnpackedPackageDoesNotReportIsRefused) {
  // The signature is valid and 0.4.14 is newer than 0.4.12, so the check offers it. The mismatch
  // can only be found by reading the unpacked package.
  serve("0.4.14", good_signature, package);  // the package's Info.plist says 0.4.13
  const auto before = tree_of(installed.parent_path());
  shell::NetworkUpdater updater(settings);
  auto offered = updater.check(5000);
  ASSERT_TRUE(offered) << offered.error();
  auto done = updater.download_and_install((*offered)["rid"].get<std::uint64_t>());
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("does not report version 0.4.14"), std::string::npos) << done.error();
  EXPECT_EQ(tree_of(installed.parent_path()), before);
}

// The page sorts failures by the words in their text.
TEST_F(UpdaterTest, FailureTextsNameTheirCause) {
  serve("0.4.13", good_signature, package);
  // Settings are taken by value, so each case alters its own copy. A check that succeeds yields
  // "no failure", which contains none of the words searched for and so fails the expectation.
  const auto failure_of = [&](shell::UpdaterSettings s, std::uint64_t timeout_ms) {
    auto r = shell::NetworkUpdater(std::move(s)).check(timeout_ms);
    return r ? std::string("no failure") : r.error();
  };
  auto slow = settings;
  slow.endpoint = url("/slow");
  EXPECT_NE(failure_of(slow, 300).find("timed out"), std::string::npos);
  auto foreign_ca = settings;
  // The server keeps its certificate and only the CA the client accepts changes, so the failure
  // comes from certificate verification.
  foreign_ca.ca_file = dir.path() / "other-ca.pem";
  EXPECT_NE(failure_of(foreign_ca, 5000).find("certificate"), std::string::npos);
  for (int code : {404, 503}) {
    {
      std::lock_guard<std::mutex> lk(mu);
      // The body remains the valid document served above, so the status is the only reason to
      // refuse.
      status = code;
    }
    EXPECT_NE(failure_of(settings, 5000).find("HTTP status " + std::to_string(code) + "."), std::string::npos);
  }
  // A port nothing listens on: bound without listening, then closed.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The bind asked for port 0, which lets the system pick a free one; this call reads the chosen
  // port back into the address, in network byte order.
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  auto refused = settings;
  refused.endpoint = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/latest.json";
  const std::string failure = failure_of(refused, 5000);
  EXPECT_NE(failure.find("connect"), std::string::npos) << failure;
}

TEST(UpdaterFormats, LatestReleaseDocumentAndKeyAreReadStrictly) {
  // An Ed25519 signature is 64 bytes. The four-character signature among the bad documents can
  // hold only three.
  const std::string sig = base64::encode(std::string(64, 'x'));
  const std::string ok = R"({"version":"1.2.3","url":"https://h/p.tar.gz","signature":")" + sig + R"("})";
  auto good = shell::parse_latest_release(ok);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->version, "1.2.3");
  // Notes may be absent, yet a document whose notes are a number is refused below.
  EXPECT_FALSE(good->notes);
  // Refused in turn: an array, a two-part version, a plain http address, a short signature, an
  // unknown field, notes of the wrong type, and a text one byte over the size limit.
  const std::string bad[] = {
      "[]",
      R"({"version":"1.2","url":"https://h/p","signature":")" + sig + R"("})",
      R"({"version":"1.2.3","url":"http://h/p","signature":")" + sig + R"("})",
      R"({"version":"1.2.3","url":"https://h/p","signature":"eHh4"})",
      R"({"version":"1.2.3","url":"https://h/p","signature":")" + sig + R"(","extra":1})",
      R"({"version":"1.2.3","url":"https://h/p","signature":")" + sig + R"(","notes":7})",
      std::string(shell::kMaxLatestReleaseBytes + 1, ' '),
  };
  for (const auto& text : bad) EXPECT_FALSE(shell::parse_latest_release(text)) << text.substr(0, 80);

  // The build's own configured key has the form; a key line of the wrong
  // size or kind does not.
  auto config = shell::build_generated_config();
  ASSERT_TRUE(config);
  EXPECT_TRUE(shell::parse_update_public_key(config->updater_public_key));
  // The first is 32 bytes without the "Ed" mark; the second has the mark but is 2 + 39 = 41 bytes,
  // one short of 42.
  for (const std::string& key_line : {base64::encode(std::string(32, 'k')), base64::encode("Ed" + std::string(39, 'k'))}) {
    EXPECT_FALSE(shell::parse_update_public_key(base64::encode("untrusted comment: x\n" + key_line + "\n")));
  }
  // Here the key line has the right mark and size (2 + 40 = 42), so the refusal rests on the first
  // line lacking "untrusted comment:".
  EXPECT_FALSE(shell::parse_update_public_key(base64::encode("comment\n" + base64::encode("Ed" + std::string(40, 'k')) + "\n")));

  // Number parts compare as numbers, so 0.10.0 is above 0.9.9 and rc.2 below rc.10. A pre-release
  // sorts before its release, a word sorts above a number, and whatever follows "+" is ignored.
  const std::tuple<const char*, const char*, int> order[] = {
      {"0.4.13", "0.4.12", 1}, {"0.4.12", "0.4.12", 0}, {"0.10.0", "0.9.9", 1}, {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-rc.2", "1.0.0-rc.10", -1}, {"1.0.0-alpha", "1.0.0-1", 1}, {"1.0.0+b2", "1.0.0+b1", 0},
  };
  for (const auto& [a, b, want] : order) EXPECT_EQ(shell::compare_versions(a, b), want) << a << " " << b;
}

}  // namespace
}  // namespace shell_test
