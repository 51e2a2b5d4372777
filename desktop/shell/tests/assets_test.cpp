// The embedded page: every entry decodes to the file it came from, unknown
// paths get the page document, and the document carries no inline script.
#include <regex>

#include "shell_support.hpp"
#include "vyr/shell/assets.hpp"
#include "vyr/shell/generated_config.hpp"

namespace shell_test {
namespace {

// Must name the folder the assets were embedded from, or the comparison of bodies and the file
// count fail. A built page wins over the placeholder, and without VYR_SOURCE_DIR the search starts
// in the working directory.
fs::path page_dir() {
  const char* src = std::getenv("VYR_SOURCE_DIR");
  const fs::path root = src != nullptr ? src : ".";
  if (fs::exists(root / "desktop" / "ui" / "dist" / "index.html")) return root / "desktop" / "ui" / "dist";
  return root / "desktop" / "shell" / "placeholder";
}

TEST(Assets, EveryEntryDecodesToItsSourceFile) {
  auto config = shell::build_generated_config();
  ASSERT_TRUE(config);
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(page_dir())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // A file assets/app.js below the page folder gets the key /assets/app.js.
    const std::string key = "/" + fs::relative(entry.path(), page_dir()).generic_string();
    auto served = shell::serve_asset(*config, key);
    ASSERT_TRUE(served) << key;
    // An unknown path is answered with the page document, so a result alone proves nothing; the
    // equal path shows that this very file was found.
    EXPECT_EQ(served->path, key);
    EXPECT_EQ(served->body, read_file(entry.path())) << key;
  }
  // The loop finds source files that were not embedded; the count finds embedded entries that have
  // no source file.
  EXPECT_EQ(files, config->asset_count);
}

TEST(Assets, ServesTypesAndFallsBackToThePageDocument) {
  auto config = shell::build_generated_config();
  ASSERT_TRUE(config);
  struct Case {
    const char* request;
    const char* path;
    const char* mime;
  };
  // The query is dropped before the lookup, and a missing script comes back as text/html, not as a
  // 404.
  for (const Case& c : {Case{"/", "/index.html", "text/html"}, Case{"/index.html?x=1", "/index.html", "text/html"},
                        Case{"/no/such/file.js", "/index.html", "text/html"}, Case{"/favicon.svg", "/favicon.svg", "image/svg+xml"}}) {
    auto served = shell::serve_asset(*config, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.path);
    EXPECT_EQ(served->mime, c.mime);
  }
  auto page = shell::serve_asset(*config, "/");
  ASSERT_TRUE(page);
  const auto csp = std::find_if(page->headers.begin(), page->headers.end(),
                                [](const auto& h) { return h.first == "Content-Security-Policy"; });
  ASSERT_NE(csp, page->headers.end());
  // The next check compares two values that could change together; the fixed length notices an
  // edit of the policy itself and must be updated with it.
  EXPECT_EQ(csp->second.size(), 154u);
  EXPECT_EQ(csp->second, config->content_security_policy);
  // Every script element of the document loads a file: nothing to hash.
  const std::regex script("<script\\b([^>]*)>([\\s\\S]*?)</script>", std::regex::icase);
  for (auto it = std::sregex_iterator(page->body.begin(), page->body.end(), script); it != std::sregex_iterator(); ++it) {
    // Group 1 holds the tag's attributes and group 2 the text up to the nearest closing tag, which
    // may only be white space. A page without script elements passes.
    EXPECT_NE((*it)[1].str().find("src="), std::string::npos) << (*it)[0].str();
    EXPECT_EQ((*it)[2].str().find_first_not_of(" \t\r\n"), std::string::npos) << (*it)[0].str();
  }
}

TEST(Assets, BrotliDecodingHoldsTheRecordedSize) {
  auto config = shell::build_generated_config();
  ASSERT_TRUE(config);
  ASSERT_GT(config->asset_count, 0u);
  const auto& e = config->assets[0];
  EXPECT_TRUE(shell::brotli_decode(e.data, e.size, e.decoded_size));
  // The recorded size must match exactly: one byte less or more is refused, and so is a stream cut
  // in half.
  EXPECT_FALSE(shell::brotli_decode(e.data, e.size, e.decoded_size - 1));
  EXPECT_FALSE(shell::brotli_decode(e.data, e.size, e.decoded_size + 1));
  EXPECT_FALSE(shell::brotli_decode(e.data, e.size / 2, e.decoded_size));
}

TEST(GeneratedConfig, HoldsThePackageAndWindowValues) {
  auto c = shell::build_generated_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->product_name, "Vyr");
  // The version is pinned here and in the minor and patch checks below, so a new release changes
  // them together.
  EXPECT_EQ(c->version, "0.4.12");
  EXPECT_EQ(c->semantic_version.minor, 4u);
  EXPECT_EQ(c->semantic_version.patch, 12u);
  // The three escaped bytes are an em dash in UTF-8. The space after them matters, since a hex
  // digit there would be read as part of the last escape.
  EXPECT_EQ(c->window.title, "VYR \xE2\x80\x94 Recovery assurance");
  EXPECT_EQ(c->updater_public_key.size(), 152u);
  EXPECT_EQ(c->updater_endpoints.size(), 1u);
  EXPECT_EQ(c->updater_endpoints[0], "https://" + shell::update_host() + "/v1/latest.json");
  // The key is the Base64 form of a two-line public-key file.
  const std::string decoded = run_tool("/usr/bin/python3", {"-c",
                                                             "import base64,sys\n"
                                                             "t=base64.b64decode(sys.argv[1],validate=True).decode()\n"
                                                             "print(len(t.splitlines()))",
                                                             c->updater_public_key});
  // The newline comes from Python's print.
  EXPECT_EQ(decoded, "2\n");
  // In order: no patch number, a leading zero, an empty pre-release, an empty build part, a
  // numeric pre-release with a leading zero, and letters for numbers.
  for (const char* bad : {"0.4", "0.4.012", "1.2.3-", "1.2.3+", "1.2.3-01", "a.b.c"}) {
    EXPECT_FALSE(shell::parse_semantic_version(bad)) << bad;
  }
  // Leading zeros are allowed in the build part, so 007 is kept as written although the
  // pre-release 01 is refused above.
  auto full = shell::parse_semantic_version("0.4.12-beta.1+build.007");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pre_release, "beta.1");
  EXPECT_EQ(full->build, "build.007");
}

}  // namespace
}  // namespace shell_test
