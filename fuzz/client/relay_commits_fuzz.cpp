// The relay's pending-commits answer and each value in it as a commit
// record: the list reader keeps every value (strict outside them, each
// value's repeated keys noted), the lenient record reader
// never throws, and what it reads passes or fails the queue's own checks
// without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/client/receive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::client;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pending = read_pending_commits(text);
  if (!pending) {
    // A value alone is read as one commit too.
    auto value = parse_json_answer(text);
    if (!value) return 0;
    pending = PendingCommits{{PendingCommitValue{*value, {}}}};
  }
  TargetConfig config;
  config.repository_id = "repo_test_0001";
  config.device_id = "dev_target_0123456789abcdef";
  for (const auto& item : pending->commits) {
    auto commit = read_relay_commit(item.value, item.repeated);
    if (!commit) {
      (void)addressable_commit_id(item.value, item.repeated);
      continue;
    }
    // A readable value repeats none of the keys it is read by.
    if (commit->id != item.value.at("id").get<std::string>()) std::abort();
    if (check_commit_record(*commit, config) && commit->inventory_id.empty()) {
      if (commit->object_ids.size() > kMaxInlineObjectIds) std::abort();
      (void)check_object_ids(*commit);
    }
  }
  return 0;
}
