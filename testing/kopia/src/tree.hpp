#pragma once
// Folder trees as stored: one directory object per folder listing its
// entries with type, mode, mtime, size and the object id of their content.
#include <cstdint>
#include <string>
#include <vector>

#include "store.hpp"

namespace kopia_fake {

struct Summary {
  std::uint64_t size = 0, files = 0, dirs = 0, symlinks = 0;
  // The newest time of the entries below (their own and their summaries'),
  // or the folder's own time when it is empty.
  std::int64_t max_time = 0;
  std::uint64_t failed = 0;  // entries of the tree that could not be read
};

struct Entry {
  std::string name;
  char type = 'f';  // 'd' folder, 'f' file, 's' symbolic link
  unsigned mode = 0644;
  // ns since the epoch. A folder read from its parent's object shows its
  // summary's max_time here and its summary's size as `size`, as the
  // engine's reader does; the root keeps its own time and size 0.
  std::int64_t mtime = 0;
  std::uint64_t size = 0;
  std::uint32_t uid = 0, gid = 0;
  std::string obj;
  Summary summ;  // folders only
  bool has_metadata = true;  // false for a bare object id given on the command line
};

Json summary_json(const Summary& s);
// A summary object as written; missing counts are 0.
Summary read_summary(const Json& j);
Json entry_json(const Entry& e);
std::string encode_directory(const std::vector<Entry>& entries, const Summary& summary);

// Reads, checks and decodes a directory object. Entry names are refused when
// they could leave their folder ("", ".", "..", containing "/" or NUL).
bool load_directory(const Store& store, const std::string& obj, std::vector<Entry>& entries,
                    std::string& problem);

// Resolves "ID[/a/b]" where ID is an object id or a snapshot id. Empty and
// "." components are skipped; ".." is refused. Ends the process with the
// engine's error when the path cannot be resolved. The root has the
// metadata of the snapshot it is the root of (the newest such snapshot),
// and none (mode 0555, time 0) when it is the root of none.
Entry resolve_object_path(const Store& store, const std::string& target);

// A name as the engine stores it: directory objects are JSON, and its JSON
// writer puts U+FFFD in place of each byte that does not begin a valid
// UTF-8 sequence.
std::string stored_name(const std::string& raw);

}  // namespace kopia_fake
