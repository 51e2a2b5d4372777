#pragma once
// One function per engine command; each returns the exit status.
#include "cli.hpp"

namespace kopia_fake {

int cmd_repository_create(const Invocation& inv);
int cmd_repository_sync_filesystem(const Invocation& inv);
int cmd_repository_sync_s3(const Invocation& inv);
int cmd_policy_set(const Invocation& inv);
int cmd_snapshot_create(const Invocation& inv);
int cmd_snapshot_list(const Invocation& inv);
int cmd_snapshot_verify(const Invocation& inv);
int cmd_snapshot_restore(const Invocation& inv);
int cmd_ls(const Invocation& inv);
int cmd_diff(const Invocation& inv);
int cmd_show(const Invocation& inv);

}  // namespace kopia_fake
