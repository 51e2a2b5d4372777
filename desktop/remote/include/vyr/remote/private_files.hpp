#pragma once
// The desktop's own private files in the receiver state folder
// (replication.json, fleet-results.json): their writer and bounded reader.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"

namespace vyr::remote {

// Writes `record` as two-space JSON without a final line feed, mode 0600,
// its folder made and narrowed to 0700, through a temporary file of this
// write's own (so two writes in one process never share one), removed
// after a failure. Sentences: "VYR remote settings path is invalid." or the
// system's error text.
Status write_remote_private_json(const std::filesystem::path& path, const json::Json& record);

// The moments a test may change the file under the reader.
enum class ReadStep {
  checked,  // the path's metadata was read and passed
  opened,   // the file was opened and its descriptor checked
  read,     // the bytes were read
};
using ReadHook = std::function<void(ReadStep)>;

inline constexpr std::size_t kMaxFleetResultHistoryBytes = 524'288;

// Reads a private regular file of at most `limit` bytes whole: none when it
// does not exist. The file is opened without following a link and must
// stay the same file (device, inode, size, both times) from the first test
// until after the read. The sentences are those of fleet-results.json.
Result<std::optional<std::string>, std::string> read_private_bounded_file_with_hook(
    const std::filesystem::path& path, std::size_t limit, const ReadHook& hook = {});

}  // namespace vyr::remote
