// Commit inventories: the inline limits, paged pages checked one by one and
// the gathered list as a whole, as pure checks and through the fake relay,
// where a bad page rejects its commit and a relay that fails a page ends
// the cycle.
#include "receive_suite.hpp"

namespace vyr::client::testing {
namespace {

std::string hex_id(std::uint64_t n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064llx", static_cast<unsigned long long>(n));
  return text;
}

std::vector<std::string> ids(std::uint64_t from, std::uint64_t count) {
  std::vector<std::string> out;
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(hex_id(from + i));
  return out;
}

TargetConfig config_of() {
  TargetConfig config;
  config.repository_id = kRepository;
  config.device_id = kDeviceId;
  return config;
}

RelayCommit base_commit() {
  RelayCommit c;
  c.id = commit_id(1);
  c.repository_id = kRepository;
  c.agent_device_id = kAgentId;
  c.target_device_id = kDeviceId;
  c.manifest_id = std::string(64, 'f');
  c.manifest_sha256 = std::string(64, 'b');
  c.created_at = "2026-03-01T10:00:00Z";
  return c;
}

// A paged commit over `list`, with the relay's pages cut at 4,096.
struct Paged {
  RelayCommit commit;
  std::vector<RelayCommitInventoryPage> pages;
};
Paged paged_over(const std::vector<std::string>& list, std::size_t page_size = 4'096) {
  Paged p{base_commit(), {}};
  p.commit.inventory_id = "inv_" + std::string(32, 'a');
  p.commit.object_count = list.size();
  p.commit.object_ids_sha256 = sha256_object_ids(list);
  p.commit.inventory_pages = inventory_pages_for(list.size());
  for (std::size_t at = 0; at < list.size(); at += page_size) {
    RelayCommitInventoryPage page;
    page.inventory_id = p.commit.inventory_id;
    page.page_index = p.pages.size();
    page.total_pages = p.commit.inventory_pages;
    page.object_count = list.size();
    page.object_ids_sha256 = p.commit.object_ids_sha256;
    page.object_ids.assign(list.begin() + at, list.begin() + std::min(list.size(), at + page_size));
    p.pages.push_back(page);
  }
  return p;
}

// The commit's whole inventory path without requests: record, pages, list.
std::string gather(const Paged& p) {
  auto checked = check_commit_record(p.commit, config_of());
  if (!checked) return checked.error().message();
  PagedInventory inventory(p.commit);
  for (std::size_t i = 0; i < p.pages.size(); ++i) {
    auto added = inventory.add_page(p.pages[i], i);
    if (!added) return added.error().message();
  }
  auto list = std::move(inventory).finish();
  if (!list) return list.error().message();
  RelayCommit c = p.commit;
  c.object_ids = std::move(list).value();
  auto rules = check_object_ids(c);
  return rules ? "ok" : rules.error().message();
}

TEST(Inventory, InlineLimits) {
  struct Row {
    std::size_t count;
    bool ok;
  };
  for (const Row& row : {Row{0, true}, Row{4'096, true}, Row{4'097, false}}) {
    RelayCommit c = base_commit();
    c.object_ids = ids(1, row.count);
    auto record = check_commit_record(c, config_of());
    auto rules = record ? check_object_ids(c) : record;
    EXPECT_EQ(rules.ok(), row.ok) << row.count;
    if (!rules.ok()) EXPECT_EQ(rules.error().message(), "VYR relay commit object inventory is invalid");
  }
}

TEST(Inventory, PageCountMustMatchTheObjectCount) {
  RelayCommit c = base_commit();
  c.inventory_id = "inv_" + std::string(32, 'c');
  c.object_ids_sha256 = std::string(64, 'd');
  struct Row {
    std::uint64_t count, pages;
    bool ok;
  };
  for (const Row& row : {Row{4095, 1, false}, Row{4096, 1, true}, Row{999'999, 244, false}, Row{999'999, 245, true},
                         Row{999'999, 246, false}, Row{1'000'000, 245, false}}) {
    c.object_count = row.count;
    c.inventory_pages = row.pages;
    auto checked = check_commit_record(c, config_of());
    EXPECT_EQ(checked.ok(), row.ok) << row.count << " " << row.pages;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().message(), "VYR paged relay commit metadata is invalid");
    }
  }
}

TEST(Inventory, PagedFaultTable) {
  constexpr const char* kPage = "VYR paged relay commit inventory is invalid";
  constexpr const char* kDigest = "VYR paged relay commit inventory digest did not verify";
  constexpr const char* kObjects = "VYR relay commit object inventory is invalid";
  const auto list = ids(1, 4'100);
  struct Row {
    const char* name;
    std::function<void(Paged&)> spoil;
    std::string expected;
  };
  std::vector<Row> rows = {
      {"as sent", [](Paged&) {}, "ok"},
      {"page 0 answered as page 1", [](Paged& p) { p.pages[0].page_index = 1; }, kPage},
      {"page with no identifiers", [](Paged& p) { p.pages[1].object_ids.clear(); }, kPage},
      {"page of 4,097", [](Paged& p) { p.pages[0].object_ids.push_back(hex_id(99'999)); }, kPage},
      {"page of another inventory", [](Paged& p) { p.pages[1].inventory_id = "inv_" + std::string(32, 'b'); }, kPage},
      {"page with another digest", [](Paged& p) { p.pages[1].object_ids_sha256 = std::string(64, 'c'); }, kPage},
      {"page with another count", [](Paged& p) { p.pages[1].object_count = 4'101; }, kPage},
      {"page with another page total", [](Paged& p) { p.pages[1].total_pages = 3; }, kPage},
      {"digest of other identifiers", [](Paged& p) { p.pages[1].object_ids[0] = hex_id(88'888); }, kDigest},
      {"overlapping pages, digest matching",
       [&](Paged& p) {
         // Page 1 starts again with page 0's last identifier: each page is
         // ascending, and the digest is of exactly what is sent.
         std::vector<std::string> sent = list;
         sent[4'096] = sent[4'095];
         p = paged_over(sent);
       },
       kDigest},
      {"uppercase identifier, digest matching",
       [&](Paged& p) {
         std::vector<std::string> sent = list;
         sent.back() = std::string(64, 'F');
         p = paged_over(sent);
       },
       kObjects},
      {"the manifest among them",
       [&](Paged& p) {
         std::vector<std::string> sent = list;
         sent.back() = std::string(64, 'f');
         p = paged_over(sent);
       },
       kObjects},
  };
  for (const Row& row : rows) {
    Paged p = paged_over(list);
    row.spoil(p);
    EXPECT_EQ(gather(p), row.expected) << row.name;
  }
}

class PagedReceiveTest : public ReceiveSuite {
 protected:
  // The commit as a relay value, its pages on the relay.
  void put_paged(const Paged& p) {
    Json pages = Json::array();
    for (const auto& page : p.pages) {
      pages.push_back({{"inventoryId", page.inventory_id}, {"pageIndex", page.page_index},
                       {"totalPages", page.total_pages}, {"objectCount", page.object_count},
                       {"objectIdsSha256", page.object_ids_sha256}, {"objectIds", page.object_ids}});
    }
    relay_->order("/relay-inventory", {{"inventoryId", p.commit.inventory_id}, {"pages", pages}});
    put_commit({{"id", p.commit.id},
                {"repositoryId", kRepository},
                {"agentDeviceId", kAgentId},
                {"targetDeviceId", kDeviceId},
                {"manifestId", p.commit.manifest_id},
                {"manifestSha256", p.commit.manifest_sha256},
                {"inventoryId", p.commit.inventory_id},
                {"objectCount", p.commit.object_count},
                {"objectIdsSha256", p.commit.object_ids_sha256},
                {"inventoryPages", p.commit.inventory_pages},
                {"createdAt", "2026-03-01T10:00:00Z"}});
  }
};

// A bad page rejects its commit and the cycle goes on; a page the relay
// cannot serve after five attempts ends the cycle and rejects nothing.
TEST_F(PagedReceiveTest, BadPagesRejectAndAFailingPageEndsTheCycle) {
  const auto list = ids(1, 4'097);
  Paged wrong_index = paged_over(list);
  wrong_index.commit.id = commit_id(1);
  wrong_index.commit.inventory_id = "inv_" + std::string(32, '1');
  for (auto& page : wrong_index.pages) page.inventory_id = wrong_index.commit.inventory_id;
  wrong_index.pages[0].page_index = 1;
  std::vector<std::string> overlapping = list;
  overlapping[4'096] = overlapping[4'095];
  Paged overlap = paged_over(overlapping);
  overlap.commit.id = commit_id(2);
  // Every identifier is real and the lists check out, but no object was
  // ever received.
  Paged missing = paged_over(list);
  missing.commit.id = commit_id(3);
  missing.commit.inventory_id = "inv_" + std::string(32, '3');
  for (auto& page : missing.pages) page.inventory_id = missing.commit.inventory_id;
  put_paged(wrong_index);
  put_paged(overlap);
  put_paged(missing);

  auto evidence = cycle();
  ASSERT_TRUE(evidence.ok()) << evidence.error().message();
  EXPECT_EQ(evidence->rejected_recovery_points, 3u);
  const Json rejections = relay_state()["commitRejections"];
  ASSERT_EQ(rejections.size(), 3u);
  EXPECT_EQ(rejections[0]["commitId"], commit_id(1));
  EXPECT_TRUE(staging_empty());
  EXPECT_TRUE(repository().commits()->empty());

  // Page 1 of a new commit: not found five times, then a page that is no
  // page document five times.
  Paged gone = paged_over(list);
  gone.commit.id = commit_id(4);
  gone.commit.inventory_id = "inv_" + std::string(32, '4');
  for (auto& page : gone.pages) page.inventory_id = gone.commit.inventory_id;
  put_paged(gone);
  const std::string page1 = "/v1/relay/commit-inventories/" + gone.commit.inventory_id + "/pages/1";
  const Json not_found = {{"status", 404}, {"body", "gone"}};
  relay_->script("connect", "GET", page1, {not_found, not_found, not_found, not_found, not_found});
  std::vector<std::chrono::milliseconds> pauses;
  auto failed = cycle([&](std::chrono::milliseconds pause) { pauses.push_back(pause); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "VYR service request failed: VYR service returned HTTP 404");
  EXPECT_EQ(pauses.size(), 4u);
  const Json not_a_page = {{"status", 200}, {"json", {{"inventoryId", gone.commit.inventory_id}}}};
  relay_->script("connect", "GET", page1, {not_a_page, not_a_page, not_a_page, not_a_page, not_a_page});
  auto invalid = cycle();
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), "VYR service response is invalid");
  EXPECT_EQ(relay_state()["commitRejections"].size(), 3u);
  EXPECT_EQ(relay_state()["commits"].size(), 1u);
}

}  // namespace
}  // namespace vyr::client::testing
