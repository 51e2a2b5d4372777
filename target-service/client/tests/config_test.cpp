// config.json (reader, rules, writer) and the trust-pin file reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "vyr/client/config.hpp"
#include "vyr/client/target_client.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/process.hpp"
#include "vyr/test_support/files.hpp"

namespace vyr::client {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test_support::TempDir;
using test_support::write_file;

TargetConfig sample() {
  TargetConfig c;
  c.schema = "vyr.target-config.v1";
  c.device_id = "dev_" + std::string(20, 'a');
  c.tenant_id = "tenant-\xc3\xa9";  // non-ASCII stays unescaped
  c.repository_id = "repo-1";
  c.signing_public_key = "c2lnbmluZw";
  c.encryption_public_key = "ZW5jcnlwdGlvbg";
  c.api_origin = "https://relay.example";
  c.connect_origin = "https://connect.relay.example:8443/";
  c.service_key_id = "svc-1";
  c.repository_path = "/srv/vyr repository";
  c.enrolled_at = "2026-03-01T12:00:00+00:00";
  return c;
}

Json sample_json() { return Json::parse(*config::serialize(sample())); }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::string python_form(const std::string& compact) {
  process::Command command{"/usr/bin/python3",
                           {"-c",
                            "import json,sys\n"
                            "sys.stdout.write(json.dumps(json.loads(sys.argv[1]), indent=2, ensure_ascii=False) + "
                            "'\\n')",
                            compact},
                           {},
                           {}};
  auto run = process::run_capture(command);
  EXPECT_TRUE(run.ok() && run->exit.success());
  return run.ok() ? run->out : "";
}

TEST(TargetConfig, SavedBytesMatchPythonAndModesAreNarrowed) {
  TempDir dir;
  const fs::path folder = dir / "state";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  const fs::path path = folder / "config.json";
  ASSERT_TRUE(config::save_atomic(path, sample()).ok());
  const std::string bytes = test_support::read_file(path);
  EXPECT_EQ(bytes, python_form(json::to_compact(sample_json())));
  EXPECT_EQ(bytes.back(), '\n');
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "}\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // Keys in file order.
  const Json read = sample_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : read.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "deviceId", "tenantId", "repositoryId", "signingPublicKey",
                                             "encryptionPublicKey", "apiOrigin", "connectOrigin", "serviceKeyId",
                                             "repositoryPath", "enrolledAt"}));

  auto loaded = config::load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->repository_path, sample().repository_path);
  EXPECT_EQ(loaded->connect_origin, sample().connect_origin);
  // Only the file itself is left: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // Missing ancestors are made; the parent ends 0700.
  const fs::path deep = dir / "a/b/c/config.json";
  ASSERT_TRUE(config::save_atomic(deep, sample()).ok());
  EXPECT_EQ(mode_of(deep.parent_path()), 0700u);
}

TEST(TargetConfig, ConcurrentSavesInOneProcessEachLandWhole) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      TargetConfig c = sample();
      c.repository_id = "repo-" + std::to_string(t);
      for (int i = 0; i < 25; ++i) {
        if (!config::save_atomic(path, c)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(config::load(path).ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(TargetConfig, InvalidRecordsWriteNothing) {
  TempDir dir;
  const fs::path path = dir / "sub/config.json";
  TargetConfig relative = sample();
  relative.repository_path = "relative/repo";
  EXPECT_EQ(config::save_atomic(path, relative).error().message(), "VYR target configuration is invalid");
  EXPECT_FALSE(fs::exists(path.parent_path()));
  EXPECT_EQ(config::save_atomic("config.json", sample()).error().message(),
            "VYR target configuration path is invalid");
  TargetConfig bad_text = sample();
  bad_text.repository_path = "/srv/\xff";
  EXPECT_EQ(config::save_atomic(path, bad_text).error().message(), "VYR could not serialize target configuration");
  EXPECT_FALSE(fs::exists(path));
}

TEST(TargetConfig, ValidationRules) {
  struct Row {
    const char* name;
    void (*change)(TargetConfig&);
    bool ok;
  };
  const Row rows[] = {
      {"as made", [](TargetConfig&) {}, true},
      {"deviceId of 23 bytes", [](TargetConfig& c) { c.device_id = "dev_" + std::string(19, 'x'); }, false},
      {"deviceId of 24 bytes", [](TargetConfig& c) { c.device_id = "dev_" + std::string(20, 'x'); }, true},
      {"deviceId of 96 bytes", [](TargetConfig& c) { c.device_id = "dev_" + std::string(92, 'x'); }, true},
      {"deviceId of 97 bytes", [](TargetConfig& c) { c.device_id = "dev_" + std::string(93, 'x'); }, false},
      {"deviceId without dev_", [](TargetConfig& c) { c.device_id = "dve_" + std::string(20, 'x'); }, false},
      {"other schema", [](TargetConfig& c) { c.schema = "vyr.target-config.v2"; }, false},
      {"empty tenant", [](TargetConfig& c) { c.tenant_id.clear(); }, false},
      {"empty repository", [](TargetConfig& c) { c.repository_id.clear(); }, false},
      {"relative path", [](TargetConfig& c) { c.repository_path = "repo"; }, false},
      {"origin with port and slash", [](TargetConfig& c) { c.api_origin = "https://r.example:8443/"; }, true},
      {"origin with a path", [](TargetConfig& c) { c.api_origin = "https://r.example/v1"; }, false},
      {"origin with a query", [](TargetConfig& c) { c.api_origin = "https://r.example/?a"; }, false},
      {"origin with a fragment", [](TargetConfig& c) { c.api_origin = "https://r.example#a"; }, false},
      {"origin with a user", [](TargetConfig& c) { c.api_origin = "https://u@r.example"; }, false},
      {"http origin", [](TargetConfig& c) { c.connect_origin = "http://r.example"; }, false},
      {"empty keys are not checked", [](TargetConfig& c) { c.signing_public_key.clear(); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TargetConfig c = sample();
    row.change(c);
    auto valid = c.validate();
    EXPECT_EQ(valid.ok(), row.ok);
    if (!valid) {
      EXPECT_EQ(valid.error().message(), "VYR target configuration is invalid");
    }
  }
}

TEST(TargetConfig, LoadRefusals) {
  TempDir dir;
  const std::string good = *config::serialize(sample());
  const auto with = [&](const std::function<void(Json&)>& change) {
    Json j = sample_json();
    change(j);
    return json::to_file_form(j) + "\n";
  };
  struct Row {
    const char* name;
    std::string bytes;
    mode_t mode;
    std::string sentence;  // empty: loads
  };
  const std::string malformed = "VYR target configuration is malformed";
  const std::vector<Row> rows = {
      {"as saved", good, 0600, ""},
      {"group-readable", good, 0640, "VYR target state permissions are unsafe"},
      {"other-writable", good, 0602, "VYR target state permissions are unsafe"},
      {"32,768 bytes", good.substr(0, good.size() - 2) + std::string(32768 - good.size(), ' ') + "}\n", 0600, ""},
      {"32,769 bytes", good + std::string(32769 - good.size(), ' '), 0600, "VYR target configuration is too large"},
      {"extra member", with([](Json& j) { j["extra"] = "x"; }), 0600, malformed},
      {"missing enrolledAt", with([](Json& j) { j.erase("enrolledAt"); }), 0600, malformed},
      {"repeated member", good.substr(0, good.rfind('}')) + ",\"schema\":\"vyr.target-config.v1\"}", 0600, malformed},
      {"number for a text", with([](Json& j) { j["tenantId"] = 1; }), 0600, malformed},
      {"null for a text", with([](Json& j) { j["enrolledAt"] = nullptr; }), 0600, malformed},
      {"an array", "[]", 0600, malformed},
      {"not JSON", "{", 0600, malformed},
      {"trailing text", good + "x", 0600, malformed},
      {"deviceId of 23 bytes", with([](Json& j) { j["deviceId"] = "dev_" + std::string(19, 'x'); }), 0600,
       "VYR target configuration is invalid"},
      {"deviceId of 97 bytes", with([](Json& j) { j["deviceId"] = "dev_" + std::string(93, 'x'); }), 0600,
       "VYR target configuration is invalid"},
      {"relative repositoryPath", with([](Json& j) { j["repositoryPath"] = "repo"; }), 0600,
       "VYR target configuration is invalid"},
      {"origin with a path", with([](Json& j) { j["apiOrigin"] = "https://r.example/x"; }), 0600,
       "VYR target configuration is invalid"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const fs::path path = dir / ("c" + std::to_string(i) + ".json");
    write_file(path, rows[i].bytes, rows[i].mode);
    auto loaded = config::load(path);
    if (rows[i].sentence.empty()) {
      EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().message(), rows[i].sentence);
      EXPECT_EQ(loaded.error().kind(), TargetError::Kind::Configuration);
    }
  }

  // A link to a valid file, a folder and a missing file.
  const fs::path target = dir / "real.json";
  write_file(target, good);
  fs::create_symlink(target, dir / "link.json");
  EXPECT_EQ(config::load(dir / "link.json").error().message(), "VYR target state permissions are unsafe");
  fs::create_directory(dir / "folder.json");
  EXPECT_EQ(config::load(dir / "folder.json").error().message(), "VYR target state permissions are unsafe");
  auto missing = config::load(dir / "missing.json");
  EXPECT_EQ(missing.error().kind(), TargetError::Kind::Storage);
  EXPECT_EQ(missing.error().message(), "VYR target storage operation failed");
}

TEST(TrustPinFile, SizeFormAndKeyAreChecked) {
  TempDir dir;
  const std::string pin =
      "{\"schema\":\"vyr.service-trust.v1\",\"algorithm\":\"Ed25519\",\"keyId\":\"k\","
      "\"publicKey\":\"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo\"}";
  struct Row {
    const char* name;
    std::string bytes;
    std::string sentence;
  };
  const Row rows[] = {
      {"a pin", pin, ""},
      {"16,384 bytes", pin + std::string(16384 - pin.size(), '\n'), ""},
      {"16,385 bytes", pin + std::string(16385 - pin.size(), '\n'), "VYR trust pin is too large"},
      {"not a pin", "{\"schema\":1}", "VYR trust pin is malformed"},
      {"not JSON", "pin", "VYR trust pin is malformed"},
      {"short key", pin.substr(0, pin.find("11qY")) + "AAAA\"}", "VYR trust pin is invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = dir / "trust-v1.json";
    write_file(path, row.bytes, 0644);  // the pin's mode is not tested
    auto loaded = TargetClient::load_trust(path);
    if (row.sentence.empty()) {
      EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().message(), row.sentence);
    }
  }
  // A device never ends; it is read only up to the bound.
  EXPECT_EQ(TargetClient::load_trust("/dev/zero").error().message(), "VYR trust pin is too large");
  EXPECT_EQ(TargetClient::load_trust(dir / "none.json").error().kind(), TargetError::Kind::Storage);
}

}  // namespace
}  // namespace vyr::client
