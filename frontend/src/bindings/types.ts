import { asBool, asList, asNumber, asObject, asString, type JsonObject } from './decode';

export interface Timestamp {
  seconds: number;
  nanos?: number;
}

export interface ServiceEndpoint {
  label?: string;
  value?: string;
  weight?: number;
}
export interface ServiceAccess {
  accessableServices?: ServiceEndpoint[] | null;
}
export interface VolumeInfo {
  usageMB?: number;
  quotaGB?: number;
  initialQuotaGB?: number;
}
export interface DomainServicesVolume {
  domain?: number;
  services?: Record<string, ServiceAccess> | null;
  volume?: VolumeInfo;
}
export interface UserInfo {
  id?: number;
  mobile?: string;
  email?: string;
  name?: string;
  domain?: number;
  parentID?: number;
  createTime?: Timestamp;
  lastLoginAt?: Timestamp;
}
export interface TeamSelector {
  groupId?: number;
  name?: string;
  isOwner?: boolean;
  memberRole?: number;
  canRead?: boolean;
  canWrite?: boolean;
  teamStatus?: number;
  domainServicesVolume?: DomainServicesVolume[] | null;
  volume?: VolumeInfo;
}
export interface CourseSelector {
  courseId?: number;
  name?: string;
  canRead?: boolean;
  canWrite?: boolean;
  mountSource?: string;
  domainServicesVolume?: DomainServicesVolume[] | null;
  registerableDomains?: number[] | null;
  volume?: VolumeInfo;
}
export interface InstanceSelector {
  nodeId?: number;
  displayId?: string;
  domain?: number;
  sshUrl?: string;
}
export interface UserProfile {
  user?: UserInfo | null;
  volume?: VolumeInfo;
  domainServicesVolume?: DomainServicesVolume[] | null;
  registerableDomains?: number[] | null;
  teamSelectors?: TeamSelector[] | null;
  courseSelectors?: CourseSelector[] | null;
  instanceSelectors?: InstanceSelector[] | null;
  [member: string]: unknown;
}

export interface TeamSubvolume {
  id: number;
  name: string;
  directory: string;
  quotaGb: number;
  usageMb: number;
  domain: number;
  isDefault: boolean;
  permission: number;
}

export interface Selection {
  scopeType: string;
  teamId: number;
  domain: number;
  line: string;
  hasSelection: boolean;
}

export interface Preferences {
  theme: string;
  downloadDir: string;
  transferConcurrency: number;
  autoResumeTransfers: boolean;
  autoTrustHostKey: boolean;
  developerMode: boolean;
}

export interface WindowSize {
  width: number;
  height: number;
  hasSize: boolean;
}

export interface DomainInfo {
  domain: number;
  displayName: string;
  [member: string]: unknown;
}

export interface FileItem {
  name: string;
  size: number;
  createTime: Timestamp;
  modTime: Timestamp;
  ownerId: number;
  isDir: boolean;
}
export interface FileList {
  path: string;
  infos: FileItem[];
}

export type TransferKind = 'download' | 'upload' | 'import';
export interface TransferTask {
  id: number;
  parentId: number;
  hasParent: boolean;
  kind: string;
  name: string;
  remotePath: string;
  localPath: string;
  domain: number;
  line: string;
  scopeType: string;
  groupId: number;
  status: string;
  totalBytes: number;
  transferredBytes: number;
  speedBps: number;
  retryCount: number;
  maxRetries: number;
  errorMsg: string;
  isDir: boolean;
  createdAt: number;
  updatedAt: number;
}

export interface DownloadRequest {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
}
export interface UploadRequest {
  path: string;
}
export interface ImportSourceOptions {
  sourceType: string;
  [member: string]: unknown;
}
export interface ImportRequest {
  name: string;
  targetPath: string;
  totalBytes: number;
  options: ImportSourceOptions;
}
export interface ImportSourceProfile {
  id: string;
  sourceType: string;
  name: string;
  [member: string]: unknown;
}

export interface CheckResult {
  hasUpdate: boolean;
  currentVersion: string;
  latestVersion: string;
  releaseDate: string;
  releaseNotes: string;
  mandatory: boolean;
  downloadUrl: string;
  checksum: string;
  platform: string;
}
export interface DownloadResult {
  filePath: string;
  fileExtension: string;
  size: number;
}

export interface Screenshot {
  filename: string;
  contentType: string;
  dataBase64: string;
}
export interface SubmitOptions {
  description: string;
  includeLogs: boolean;
  screenshots: Screenshot[];
}
export interface SubmitResult {
  eventId: string;
}

export interface EnvironmentFileStat {
  exists: boolean;
  size: number;
}

export interface McpStatus {
  running: boolean;
  allowWrite: boolean;
  url: string;
  transport: string;
  stdioCommand: string;
  readTools: number;
  writeTools: number;
  error: string;
}

export interface TerminalOpenResult {
  sessionId: string;
  fingerprint: string;
  address: string;
}
export interface TerminalReadResult {
  data: string;
  closed: boolean;
  reason: string;
}

export type {
  JsonObject,
};

// Decoders for the records the front end reads member by member.

const decodeTimestamp = (v: unknown): Timestamp => {
  const o = asObject(v);
  return { seconds: asNumber(o.seconds), nanos: asNumber(o.nanos) };
};

export const decodeSelection = (v: unknown): Selection => {
  const o = asObject(v);
  return {
    scopeType: asString(o.scopeType),
    teamId: asNumber(o.teamId),
    domain: asNumber(o.domain),
    line: asString(o.line),
    hasSelection: asBool(o.hasSelection),
  };
};

export const decodePreferences = (v: unknown): Preferences => {
  const o = asObject(v);
  return {
    theme: asString(o.theme),
    downloadDir: asString(o.downloadDir),
    transferConcurrency: asNumber(o.transferConcurrency),
    autoResumeTransfers: asBool(o.autoResumeTransfers),
    autoTrustHostKey: asBool(o.autoTrustHostKey),
    developerMode: asBool(o.developerMode),
  };
};

export const decodeWindowSize = (v: unknown): WindowSize => {
  const o = asObject(v);
  return { width: asNumber(o.width), height: asNumber(o.height), hasSize: asBool(o.hasSize) };
};

export const decodeDomainInfo = (v: unknown): DomainInfo => {
  const o = asObject(v);
  return { ...o, domain: asNumber(o.domain), displayName: asString(o.displayName) };
};

export const decodeFileItem = (v: unknown): FileItem => {
  const o = asObject(v);
  return {
    name: asString(o.name),
    size: asNumber(o.size),
    createTime: decodeTimestamp(o.createTime),
    modTime: decodeTimestamp(o.modTime),
    ownerId: asNumber(o.ownerId),
    isDir: asBool(o.isDir),
  };
};

export const decodeFileList = (v: unknown): FileList => {
  const o = asObject(v);
  return { path: asString(o.path), infos: asList(o.infos, decodeFileItem) };
};

export const decodeTransferTask = (v: unknown): TransferTask => {
  const o = asObject(v);
  return {
    id: asNumber(o.id),
    parentId: asNumber(o.parentId),
    hasParent: asBool(o.hasParent),
    kind: asString(o.kind),
    name: asString(o.name),
    remotePath: asString(o.remotePath),
    localPath: asString(o.localPath),
    domain: asNumber(o.domain),
    line: asString(o.line),
    scopeType: asString(o.scopeType),
    groupId: asNumber(o.groupId),
    status: asString(o.status),
    totalBytes: asNumber(o.totalBytes),
    transferredBytes: asNumber(o.transferredBytes),
    speedBps: asNumber(o.speedBps),
    retryCount: asNumber(o.retryCount),
    maxRetries: asNumber(o.maxRetries),
    errorMsg: asString(o.errorMsg),
    isDir: asBool(o.isDir),
    createdAt: asNumber(o.createdAt),
    updatedAt: asNumber(o.updatedAt),
  };
};

export const decodeTeamSubvolume = (v: unknown): TeamSubvolume => {
  const o = asObject(v);
  return {
    id: asNumber(o.id),
    name: asString(o.name),
    directory: asString(o.directory),
    quotaGb: asNumber(o.quotaGb),
    usageMb: asNumber(o.usageMb),
    domain: asNumber(o.domain),
    isDefault: asBool(o.isDefault),
    permission: asNumber(o.permission),
  };
};

export const decodeCheckResult = (v: unknown): CheckResult => {
  const o = asObject(v);
  return {
    hasUpdate: asBool(o.hasUpdate),
    currentVersion: asString(o.currentVersion),
    latestVersion: asString(o.latestVersion),
    releaseDate: asString(o.releaseDate),
    releaseNotes: asString(o.releaseNotes),
    mandatory: asBool(o.mandatory),
    downloadUrl: asString(o.downloadUrl),
    checksum: asString(o.checksum),
    platform: asString(o.platform),
  };
};

export const decodeDownloadResult = (v: unknown): DownloadResult => {
  const o = asObject(v);
  return { filePath: asString(o.filePath), fileExtension: asString(o.fileExtension), size: asNumber(o.size) };
};

export const decodeEnvironmentFileStat = (v: unknown): EnvironmentFileStat => {
  const o = asObject(v);
  return { exists: asBool(o.exists), size: asNumber(o.size) };
};

export const decodeMcpStatus = (v: unknown): McpStatus => {
  const o = asObject(v);
  return {
    running: asBool(o.running),
    allowWrite: asBool(o.allowWrite),
    url: asString(o.url),
    transport: asString(o.transport),
    stdioCommand: asString(o.stdioCommand),
    readTools: asNumber(o.readTools),
    writeTools: asNumber(o.writeTools),
    error: asString(o.error),
  };
};

export const decodeTerminalOpen = (v: unknown): TerminalOpenResult => {
  const o = asObject(v);
  return { sessionId: asString(o.sessionId), fingerprint: asString(o.fingerprint), address: asString(o.address) };
};

export const decodeTerminalRead = (v: unknown): TerminalReadResult => {
  const o = asObject(v);
  return { data: asString(o.data), closed: asBool(o.closed), reason: asString(o.reason) };
};

export const decodeScreenshot = (v: unknown): Screenshot => {
  const o = asObject(v);
  return { filename: asString(o.filename), contentType: asString(o.contentType), dataBase64: asString(o.dataBase64) };
};

export const decodeSubmitResult = (v: unknown): SubmitResult => ({ eventId: asString(asObject(v).eventId) });

export const decodeImportProfile = (v: unknown): ImportSourceProfile => {
  const o = asObject(v);
  return { ...o, id: asString(o.id), sourceType: asString(o.sourceType), name: asString(o.name) };
};

export const decodeJsonObject = (v: unknown): JsonObject => asObject(v);
