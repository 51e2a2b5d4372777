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
  std::uint64_t failed = 0;  // entries of the tree that could not be read
};

struct Entry {
  std::string name;
  char type = 'f';  // 'd' folder, 'f' file, 's' symbolic link
  unsigned mode = 0644;
  std::int64_t mtime = 0;  // ns since the epoch
  std::uint64_t size = 0;  // bytes; for a folder the total of its tree
  std::string obj;
  Summary summ;  // folders only
  bool has_metadata = true;  // false for a bare object id given on the command line
};

Json summary_json(const Summary& s);
Json entry_json(const Entry& e);
std::string encode_directory(const std::vector<Entry>& entries, const Summary& summary);

// Reads, checks and decodes a directory object. Entry names are refused when
// they could leave their folder ("", ".", "..", containing "/" or NUL).
bool load_directory(const Store& store, const std::string& obj, std::vector<Entry>& entries,
                    std::string& problem);

// Resolves "ID[/a/b]" where ID is an object id or a snapshot id. Empty and
// "." components are skipped; ".." is refused. Ends the process with the
// engine's error when the path cannot be resolved.
Entry resolve_object_path(const Store& store, const std::string& target);

}  // namespace kopia_fake
