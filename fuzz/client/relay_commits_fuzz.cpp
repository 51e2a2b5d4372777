// The relay's pending-commits answer and each value in it as a commit
// record: the list reader keeps every value, the lenient record reader
// never throws, and what it reads passes or fails the queue's own checks
// without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/client/receive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::client;
  auto value = parse_json_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto pending = read_pending_commits(*value);
  if (!pending) {
    // A value alone is read as one commit too.
    pending = PendingCommits{{*value}};
  }
  TargetConfig config;
  config.repository_id = "repo_test_0001";
  config.device_id = "dev_target_0123456789abcdef";
  for (const auto& item : pending->commits) {
    auto commit = read_relay_commit(item);
    if (!commit) {
      (void)addressable_commit_id(item);
      continue;
    }
    if (commit->id != item.at("id").get<std::string>()) std::abort();
    if (check_commit_record(*commit, config) && commit->inventory_id.empty()) {
      if (commit->object_ids.size() > kMaxInlineObjectIds) std::abort();
      (void)check_object_ids(*commit);
    }
  }
  return 0;
}
