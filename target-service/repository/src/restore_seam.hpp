#pragma once
// Test seam of restore: lets a test act while a restored file's temporary
// file is complete (written, given its final mode and forced to disk) but not
// yet renamed into place. Unset outside tests.
#include <cstddef>
#include <string>

namespace vyr::repository::detail {

// `temp_name` lies in the folder of `relative_path`, below the destination.
using BeforeRenameHook = void (*)(const std::string& relative_path, const std::string& temp_name);
void set_before_rename_hook(BeforeRenameHook hook);

}  // namespace vyr::repository::detail

namespace vyr::repository::detail {

// How a restore forces a batch of files to disk: by one flush of each file,
// by one flush of the whole file system (answered file by file when it
// fails), or the latter only where the kernel reports write-back errors
// through it. Automatic outside tests.
enum class BatchFlush { Automatic, EachFile, WholeFileSystem };
void set_batch_flush(BatchFlush form);

// The most files a batch holds (0: the usual count).
void set_batch_files(std::size_t files);

}  // namespace vyr::repository::detail
