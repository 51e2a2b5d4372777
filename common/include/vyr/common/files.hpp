#pragma once
// Private state files: atomic writes and bounded, checked reads.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/common/result.hpp"

namespace vyr::files {

enum class WriteStep {
  create,  // creating or writing the temporary file
  secure,  // setting its mode to 0600
  sync,    // forcing it to disk
  rename,  // moving it over the target
  // Forcing the folder to disk after the rename: the target already holds
  // the new bytes, only their durability is in doubt.
  sync_folder,
};

struct WriteError {
  WriteStep step;
  std::string system_message;  // strerror-style text of the failing call
};

struct WriteOptions {
  // Force the file to disk before the rename and the folder after it.
  bool durable = true;
  // Suffix of the temporary file. Its name is the target's name, a
  // writer-unique part (process id and a counter) and this suffix, so two
  // writers never share one temporary file.
  std::string temp_suffix = ".tmp";
};

// Writes `data` to a new temporary file beside `target` with mode 0600, then
// renames it over `target` (a link at `target` is replaced, not followed).
// The temporary file is removed when a step fails. Concurrent writers of one
// target need no lock: each has its own temporary file and the last rename
// wins whole.
Result<void, WriteError> write_private_atomic(const std::filesystem::path& target,
                                              std::string_view data,
                                              const WriteOptions& options = {});

enum class ReadRefusal {
  missing,      // no such file
  not_regular,  // a folder, device, fifo...
  symlink,      // the path itself is a symbolic link
  too_large,    // larger than the bound
  not_private,  // readable or writable by group or others
  io,           // any other failure
};

struct ReadError {
  ReadRefusal kind;
  std::string system_message;  // the system's text for missing and io; else empty
};

// Removes the temporary files that writers of `target` (with this suffix)
// left behind when they were killed mid-write: those whose writer process no
// longer exists. A living writer's file, ours included, is kept. Failures
// are ignored; the next call tries again.
void remove_orphaned_temporaries(const std::filesystem::path& target, std::string_view temp_suffix = ".tmp");

// The process id in a temporary name that write_private_atomic made
// ("<name>.<pid>-<counter>" + `temp_suffix`), or nothing for another name.
std::optional<long long> temporary_writer(std::string_view file_name, std::string_view temp_suffix);

// True only when no process of this id exists: its files have no writer.
// A process of another user counts as existing.
bool process_gone(long long pid);

// Reads a whole private file of at most `max_bytes`. The path's final
// component is never followed if it is a link.
Result<std::string, ReadError> read_private_bounded(const std::filesystem::path& path,
                                                    std::size_t max_bytes);

// Reads a whole file of at most `max_bytes` whatever its kind or mode, links
// followed, for files whose reader tests only their size and form. Never
// more than `max_bytes` + 1 bytes are read (too_large), so a device or a huge
// file costs no memory.
Result<std::string, ReadError> read_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// Reads a whole file without the privacy checks (for files the user owns
// outright, such as the desktop's state). Error is the system's text.
Result<std::string, std::string> read_whole(const std::filesystem::path& path);
// The same, failing with the errno value of the failing call.
Result<std::string, int> read_whole_errno(const std::filesystem::path& path);

// Low-level helpers for code that writes its own files. Each answers 0 or
// the errno value of the failing call.
// Writes all of `data`, resuming after signals and partial writes.
int write_all(int fd, std::string_view data);
// fsync, retried after signals.
int fsync_retrying(int fd);
// Opens the folder and forces its entries to disk.
int sync_directory(const std::filesystem::path& dir);

// strerror text for an errno value.
std::string system_error_text(int err);
// The form that the desktop's sentences end with: the strerror text, then
// " (os error N)", e.g. "Permission denied (os error 13)".
std::string os_error_text(int err);

}  // namespace vyr::files
