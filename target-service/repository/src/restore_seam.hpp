#pragma once
// Test seam of restore: lets a test act while a restored file's temporary
// file is complete (written, given its final mode and forced to disk) but not
// yet renamed into place. Unset outside tests.
#include <string>

namespace vyr::repository::detail {

// `temp_name` lies in the folder of `relative_path`, below the destination.
using BeforeRenameHook = void (*)(const std::string& relative_path, const std::string& temp_name);
void set_before_rename_hook(BeforeRenameHook hook);

}  // namespace vyr::repository::detail
