#pragma once
// The four evidence exports, written into a folder the user picks: the
// recovery report and recovery kit (Markdown, read by people) and the
// diagnostics and device manifest (JSON, read by support and inventories).
// None names a path, a file of the user or a secret.
//
// Each answers the written file's path (the canonical folder joined with
// "Vyr <Kind> <local time>.<ext>", as lossy UTF-8) or one sentence. The
// report, diagnostics and manifest hold the operation lock from start to
// answer; the kit takes none and never runs the engine, so it answers while
// a job runs. No command changes the configuration.
//
// A file of an earlier export with the same name is overwritten in place;
// anything else at that name (a link, a FIFO, a folder) is refused with the
// command's save sentence and left as it is.
#include <string>

#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"

namespace vyr::copies {

Result<std::string, std::string> export_recovery_report(core::AppState& state, const std::string& destination);
Result<std::string, std::string> export_recovery_kit(core::AppState& state, const std::string& destination);
Result<std::string, std::string> export_diagnostics(core::AppState& state, const std::string& destination);
Result<std::string, std::string> export_device_manifest(core::AppState& state, const std::string& destination);

}  // namespace vyr::copies
