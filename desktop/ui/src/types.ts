// The answers the page reads. Only the fields the views use are listed.

export interface SnapshotRecord {
  id: string;
  sourcePath: string;
  endTime: string;
  fileCount: number;
  totalSize: number;
}

export interface VerificationRecord {
  snapshotId: string;
  snapshotIds: string[];
  filesChecked: number;
  bytesChecked?: number;
  errorCount: number;
}

export interface ReplicationRecord {
  status: string;
  replicatedAt: string;
}

export interface JobRecord {
  id: string;
  trigger: string;
  status: string;
  startedAt: string;
  message: string;
}

export interface DestinationHealth {
  role: string;
  availableBytes: number;
  totalBytes: number;
  sameVolumeAsSource: boolean;
  lowSpace: boolean;
}

export interface CloudReplica {
  endpoint: string;
  region: string;
  bucket: string;
  prefix: string;
  lastReplication: ReplicationRecord | null;
}

export interface SecurityStatus {
  localStatePrivate: boolean;
  repositoryConfigPrivate: boolean;
  signedBuild: boolean;
  notarizedBuild: boolean;
  updaterEnabled: boolean;
  fullDiskAccess: string;
  runtimeArchitecture: string;
  releaseChannel: string;
}

export interface Dashboard {
  profileKind: string;
  archivedProfileCount: number;
  engine: { available: boolean; version: string | null; message?: string };
  repositoryPath: string | null;
  repositoryAvailable: boolean;
  sources: string[];
  sourceSuggestions: { label: string; path: string; available: boolean; selected: boolean }[];
  exclusions: string[];
  retention: { preset: string };
  secondaryRepositoryPath: string | null;
  destinationHealth: DestinationHealth[];
  lastReplication: ReplicationRecord | null;
  recoveryReadiness: { score?: number; label?: string; copies?: number; distinctMedia?: number; offsiteCopies?: number } | null;
  cloudReplica: CloudReplica | null;
  business: { deviceId: string; organizationName: string | null; policyRevision: number | string };
  security: SecurityStatus | null;
  snapshots: SnapshotRecord[];
  lastVerification: VerificationRecord | null;
  readinessScore: number;
  readinessLabel: string;
  schedule: { enabled: boolean; intervalMinutes: number; verifyAfterBackup: boolean; nextRunAt: string | null };
  activeJob: JobRecord | null;
  activity: JobRecord[];
}

export interface SnapshotEntry {
  name: string;
  relativePath: string;
  kind: string;
  size: number;
  modifiedAt: string;
}

// The remote side's answers. Agents supply most of these texts; the page
// shows every one of them as text.

export interface RemoteDirectoryEntry {
  name: string;
  path: string;
  readable: boolean;
}

export interface FleetResult {
  commandId?: string;
  agentDeviceId?: string;
  completedAt?: string;
  action?: string;
  status?: string;
  message?: string;
  activeBackup?: boolean;
  updateAvailable?: boolean;
  permissionReady?: boolean;
  currentVersion?: string;
  latestVersion?: string;
  configuredSources?: string[];
  directories?: RemoteDirectoryEntry[];
  lastBackupAt?: string;
  lastError?: string;
  // Only on the answer of the page's own command.
  serverObservedAt?: string;
}

export interface AgentBackupProgress {
  phase: string;
  sourceIndex: number;
  sourceCount: number;
  filesScanned: number;
  totalFiles: number;
  bytesScanned: number;
  totalBytes: number;
  objectsPrepared: number;
  totalObjects: number;
  objectsUploaded: number;
  objectsReused: number;
  bytesUploaded: number;
  resumedPreparation: boolean;
  lastProgressAt?: string | null;
  elapsedSeconds?: number | null;
}

export interface AgentVerificationEvidence {
  agentDeviceId: string;
  commitId: string;
  verifiedAt: string;
  filesVerified: number;
  chunksVerified: number;
  plaintextBytesVerified: number;
  errors: number;
  protectionStatus: string;
  ackStatus: string;
}

export interface TargetAgentStatus {
  deviceId: string;
  online: boolean;
  lastContactAt?: string | null;
  productVersion?: string | null;
  latestVersion?: string | null;
  updateAvailable: boolean;
  awaitingRepositoryKey: boolean;
  supportsFleetControl: boolean;
  scheduleIntervalMinutes?: number | null;
  lastFleetResultReceivedAt?: string | null;
  lastFleetResult?: FleetResult | null;
  backupProgress?: AgentBackupProgress | null;
  verificationEvidence?: AgentVerificationEvidence | null;
}

export interface RemoteTargetStatus {
  enrolled: boolean;
  online: boolean;
  receiverReady: boolean;
  targetVersion?: string | null;
  repositoryPath?: string | null;
  committedRecoveryPoints: number;
  protectedAgents: number;
  latestCommitId?: string | null;
  storageBytes: number;
  message: string;
  agents: TargetAgentStatus[];
}

export interface RemoteSnapshotSummary {
  commitId: string;
  createdAt: string;
  files: number;
  plaintextBytes: number;
}

export interface RemoteSnapshotEntry {
  relativePath: string;
  name: string;
  kind: string;
  plaintextBytes: number;
}

export interface RemoteReplicaSettings {
  destination: string;
  lastReplication?: { recoveryPoints: number } | null;
}

export interface UpdateObject {
  rid: number;
  version: string;
  body?: string | null;
  [key: string]: unknown;
}
