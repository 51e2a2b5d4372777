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

export interface RemoteTargetStatus {
  enrolled?: boolean;
  committedRecoveryPoints?: number;
  agents?: unknown[];
  [key: string]: unknown;
}

export interface UpdateObject {
  rid: number;
  version: string;
  body?: string | null;
  [key: string]: unknown;
}
