// One wrapper per desktop command. Each row names the command and the JSON
// keys its positional arguments are sent under; a [key, fallback] pair sends
// the fallback when the argument is not given. A row of "object" sends its
// single argument as the argument object itself.
import type { Invoke } from "./ipc";

type ArgSpec = string | [string, unknown];
type Row = readonly [string, readonly ArgSpec[] | "object"];

export const COMMANDS = {
  dashboard: ["get_dashboard", []],
  addSource: ["add_source", ["source"]],
  removeSource: ["remove_source", ["source"]],
  setPolicy: ["set_policy", ["preset", "exclusions"]],
  configureRepository: ["configure_repository", ["destination", "password"]],
  runBackup: ["run_backup", []],
  verifyLatest: ["verify_latest", []],
  cancelActiveJob: ["cancel_active_job", []],
  listSnapshotEntries: ["list_snapshot_entries", ["snapshotId", "relativePath"]],
  compareSnapshots: ["compare_snapshots", ["olderSnapshotId", "newerSnapshotId"]],
  restoreSnapshot: ["restore_snapshot", ["snapshotId", "destination"]],
  restoreSnapshotEntry: ["restore_snapshot_entry", ["snapshotId", "relativePath", "destination"]],
  setSchedule: ["set_schedule", ["enabled", "intervalMinutes", "verifyAfterBackup"]],
  configureSecondaryRepository: ["configure_secondary_repository", ["destination"]],
  syncSecondaryRepository: ["sync_secondary_repository", []],
  disconnectSecondaryRepository: ["disconnect_secondary_repository", []],
  configureCloudReplica: ["configure_cloud_replica", "object"],
  syncCloudReplica: ["sync_cloud_replica", []],
  disconnectCloudReplica: ["disconnect_cloud_replica", []],
  setBusinessProfile: ["set_business_profile", ["organizationName"]],
  startProductionProfile: ["start_production_profile", []],
  exportRecoveryReport: ["export_recovery_report", ["destination"]],
  exportDeviceManifest: ["export_device_manifest", ["destination"]],
  exportDiagnostics: ["export_diagnostics", ["destination"]],
  exportRecoveryKit: ["export_recovery_kit", ["destination"]],
  restartAfterUpdate: ["restart_after_update", ["expectedVersion"]],
  remoteTargetStatus: ["get_remote_target_status", []],
  enrollRemoteTarget: ["enroll_remote_target", ["invitation", "destination"]],
  syncRemoteTarget: ["sync_remote_target", []],
  createRemoteAgentInvitation: ["create_remote_agent_invitation", []],
  listRemoteSnapshots: ["list_remote_snapshots", []],
  listRemoteSnapshotEntries: ["list_remote_snapshot_entries", ["commitId", "relativePath"]],
  restoreRemoteSnapshot: ["restore_remote_snapshot", ["destination", ["commitId", null]]],
  restoreRemoteSnapshotEntry: ["restore_remote_snapshot_entry", ["commitId", "relativePath", "destination"]],
  verifyRemoteSnapshot: ["verify_remote_snapshot", [["commitId", null]]],
  configureRemoteReplica: ["configure_remote_replica", ["destination"]],
  syncRemoteReplica: ["sync_remote_replica", []],
  sendSafeAgentPolicy: ["send_safe_agent_policy", []],
  executeAgentFleetCommand: [
    "execute_agent_fleet_command",
    ["agentDeviceId", "action", ["path", null], ["sources", []]],
  ],
} as const satisfies Record<string, Row>;

export type CommandKey = keyof typeof COMMANDS;
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Api = Record<CommandKey, (...args: any[]) => Promise<any>>;

export function argumentObject(spec: readonly ArgSpec[] | "object", values: unknown[]): object {
  if (spec === "object") return { ...(values[0] as object) };
  const args: Record<string, unknown> = {};
  spec.forEach((entry, index) => {
    const [name, fallback] = typeof entry === "string" ? [entry, undefined] : entry;
    const value = values[index];
    args[name] = value === undefined ? fallback : value;
  });
  return args;
}

export function createApi(invoke: Invoke): Api {
  const api = {} as Api;
  for (const [key, [cmd, spec]] of Object.entries(COMMANDS) as [CommandKey, Row][]) {
    api[key] = (...values: unknown[]) => invoke(cmd, argumentObject(spec, values));
  }
  return api;
}
