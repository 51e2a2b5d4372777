// The focused WHATWG URL parser, compared with Node's built-in URL over a
// corpus of tricky addresses (url_corpus.json; tools/make_url_corpus.py).
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include <cstdlib>
#include <filesystem>

#include "vyr/common/json.hpp"
#include "vyr/common/process.hpp"
#include "vyr/common/url.hpp"
#include "vyr/test_support/source_tree.hpp"

namespace vyr::url {
namespace {

std::filesystem::path source_dir() { return vyr::test_support::source_root(); }

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Hosts where the URL Standard's CheckBidi (RFC 5893 on every label of a
// domain that holds a right-to-left label) refuses, as ICU does, but Node
// 20's parser lets a label through that does not start right-to-left. Both
// outcomes refuse a release address: such a host is never the release host.
const std::set<std::string> kBidiDifferences = {
    "https://a\u0627.example/",
    "https://1\u0627.example/",
};

TEST(Url, AgreesWithNode) {
  const auto corpus_path = source_dir() / "common/tests/url_corpus.json";
  auto corpus = json::parse_strict(read_all(corpus_path));
  ASSERT_TRUE(corpus.ok()) << corpus.error().message;
  ASSERT_GT(corpus->size(), 100u);

  auto run = process::run_capture(
      {"/usr/bin/node", {(source_dir() / "common/tests/tools/url_node.mjs").string(), corpus_path.string()}, {}, {}});
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run->exit.success()) << run->err;
  auto expected = json::parse_strict(run->out);
  ASSERT_TRUE(expected.ok()) << expected.error().message;
  ASSERT_EQ(expected->size(), corpus->size());

  std::size_t parsed = 0;
  for (std::size_t i = 0; i < corpus->size(); ++i) {
    const std::string input = (*corpus)[i].get<std::string>();
    const json::Json& node = (*expected)[i];
    SCOPED_TRACE(::testing::Message() << "#" << i << " " << json::to_compact(json::Json(input)));
    auto ours = parse_absolute_url(input);
    if (kBidiDifferences.count(input) != 0) {
      EXPECT_FALSE(ours.has_value());
      EXPECT_TRUE(node["ok"].get<bool>());
      continue;
    }
    EXPECT_EQ(ours.has_value(), node["ok"].get<bool>());
    if (!ours || !node["ok"].get<bool>()) continue;
    ++parsed;
    EXPECT_EQ(ours->scheme, node["scheme"].get<std::string>());
    EXPECT_EQ(ours->username, node["username"].get<std::string>());
    EXPECT_EQ(ours->password, node["password"].get<std::string>());
    EXPECT_EQ(ours->host, node["host"].get<std::string>());
    EXPECT_EQ(ours->port, node["port"].get<std::string>());
    // file: drive letters have rules of their own that no caller needs.
    if (ours->scheme != "file") {
      EXPECT_EQ(ours->path, node["path"].get<std::string>());
    }
    EXPECT_EQ(ours->has_query, node["hasQuery"].get<bool>());
    EXPECT_EQ(ours->has_fragment, node["hasFragment"].get<bool>());
  }
  // The corpus exercises both outcomes.
  EXPECT_GT(parsed, corpus->size() / 3);
  EXPECT_LT(parsed, corpus->size());
}

}  // namespace
}  // namespace vyr::url
