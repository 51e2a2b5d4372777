// Remote target answers for the page's fleet scenarios, with every field the
// desktop's records carry. The test host reads each record into the
// desktop's own type and answers what that type's writer writes. Times are
// relative to T0, the page clock's start.
export const T0 = Date.parse("2026-12-16T12:00:00.000Z");
export const at = (offsetMs) => new Date(T0 + offsetMs).toISOString();
const MIN = 60_000;

export function fleetResult(patch = {}) {
  return {
    schema: "vyr.fleet-result.v1", commandId: "cmd-0001", repositoryId: "repo-1", agentDeviceId: "device-00000001",
    targetDeviceId: "target-1", completedAt: at(-MIN), action: "validate-agent", status: "completed", message: "Agent validated.",
    activeBackup: false, currentVersion: "1.4.0", latestVersion: "1.4.0", updateAvailable: false, autonomousUpdateReady: true,
    permissionReady: true, inaccessibleSources: [], configuredSources: [], directories: [], lastContactAt: at(-MIN),
    lastBackupAt: at(-10 * MIN), lastError: null, ...patch,
  };
}

// The answer of the page's own command adds when the relay observed it.
export function fleetAnswer(patch = {}) {
  return { ...fleetResult(patch), serverObservedAt: patch.serverObservedAt ?? at(0) };
}

export function evidence(deviceId, patch = {}) {
  return {
    schema: "vyr.agent-verification-evidence.v1", agentDeviceId: deviceId, repositoryId: "repo-1", commitId: `commit-${deviceId}`,
    verifiedAt: at(-8 * MIN), filesVerified: 1204, directoriesVerified: 31, chunksVerified: 2210, plaintextBytesVerified: 8.1e8,
    errors: 0, protectionStatus: "protected", ackStatus: "acknowledged", ...patch,
  };
}

export function progress(patch = {}) {
  return {
    phase: "idle", sourceIndex: 0, sourceCount: 0, filesScanned: 0, totalFiles: 0, bytesScanned: 0, totalBytes: 0,
    objectsPrepared: 0, totalObjects: 0, objectsUploaded: 0, objectsReused: 0, bytesUploaded: 0, resumedPreparation: false,
    lastProgressAt: at(-MIN), elapsedSeconds: null, ...patch,
  };
}

export function agent(deviceId, patch = {}) {
  return {
    deviceId, online: true, lastContactAt: at(-MIN), productVersion: "1.4.0", latestVersion: "1.4.0", updateAvailable: false,
    awaitingRepositoryKey: false, supportsFleetControl: true, scheduleIntervalMinutes: 240,
    lastFleetResultReceivedAt: at(-MIN), lastFleetResultReceiptSequence: 4,
    lastFleetResult: fleetResult({ agentDeviceId: deviceId }), backupProgress: null, verificationEvidence: evidence(deviceId),
    ...patch,
  };
}

export function status(agents, patch = {}) {
  return {
    enrolled: true, online: true, receiverReady: true, targetVersion: "0.9.2", repositoryId: "repo-1",
    repositoryPath: "/media/remote/VYR Remote Target", committedRecoveryPoints: 3,
    protectedAgents: agents.filter((a) => a.verificationEvidence?.protectionStatus === "protected").length,
    latestCommitId: "commit-latest", storageBytes: 3.2e9, message: "The receiver completed a secure receive cycle.",
    agents, ...patch,
  };
}

export const NOT_ENROLLED = {
  enrolled: false, online: false, receiverReady: false, targetVersion: null, repositoryId: "", repositoryPath: null,
  committedRecoveryPoints: 0, protectedAgents: 0, latestCommitId: null, storageBytes: 0,
  message: "This Mac is not enrolled as a remote target.", agents: [],
};

// Three online Agents: one current, one with an update, one backing up.
export function threeAgents() {
  return [
    agent("ab:cd/ef"),
    agent("mac-mini-00000002", { productVersion: "1.3.0", latestVersion: "1.4.0", updateAvailable: true,
      lastFleetResult: fleetResult({ agentDeviceId: "mac-mini-00000002", currentVersion: "1.3.0", updateAvailable: true }) }),
    agent("mac-studio-00000003", {
      backupProgress: progress({ phase: "uploading", sourceIndex: 1, sourceCount: 2, filesScanned: 1204, totalFiles: 1204,
        bytesScanned: 8.1e8, totalBytes: 8.1e8, objectsPrepared: 220, totalObjects: 220, objectsUploaded: 61, objectsReused: 27,
        bytesUploaded: 2.4e8, lastProgressAt: at(-20_000), elapsedSeconds: 372 }),
      lastFleetResult: fleetResult({ agentDeviceId: "mac-studio-00000003", action: "start-backup", status: "accepted", activeBackup: true, completedAt: at(-6 * MIN) }),
      lastFleetResultReceivedAt: at(-6 * MIN),
    }),
  ];
}
