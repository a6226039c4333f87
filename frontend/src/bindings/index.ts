/**
 * Every bound method of the back end's 13 services, each a typed function
 * that calls it by ID over the runtime transport. `boundMethods` is the table
 * the back end's own registry is checked against.
 */
import { methodId, methodName } from '../runtime/fnv';
import { invoke, type CallOptions } from '../runtime/transport';
import { asBool, asList, asString, type JsonObject } from './decode';
import { readAccountRecord, readModelTokenCredit, type AccountRecord } from '../lib/wallet';
import { decodeProfile } from './profile';
import {
  decodeCheckResult,
  decodeDomainInfo,
  decodeDownloadResult,
  decodeEnvironmentFileStat,
  decodeFileList,
  decodeImportProfile,
  decodeJsonObject,
  decodeMcpStatus,
  decodePreferences,
  decodeScreenshot,
  decodeSelection,
  decodeSubmitResult,
  decodeTeamSubvolume,
  decodeTerminalOpen,
  decodeTerminalRead,
  decodeTransferTask,
  decodeWindowSize,
  type DownloadRequest,
  type ImportRequest,
  type ImportSourceOptions,
  type ImportSourceProfile,
  type SubmitOptions,
  type UploadRequest,
} from './types';

export interface BoundMethod {
  pkg: string;
  type: string;
  method: string;
  /** Number of positional arguments. */
  arity: number;
  /** "zentora/services/<pkg>.<Type>.<Method>" */
  name: string;
  id: number;
}

const table: BoundMethod[] = [];

export type BoundFunction<A extends unknown[], R> = ((...args: A) => Promise<R>) & {
  entry: BoundMethod;
  /** The same call with options, e.g. a signal that cancels it in the back end. */
  withOptions: (options: CallOptions, ...args: A) => Promise<R>;
};

function bind<A extends unknown[], R>(
  pkg: string,
  type: string,
  method: string,
  arity: A['length'],
  decode: (value: unknown) => R,
) {
  // The name and its hash are worked out on first use, so loading the
  // page does not hash every name of the table before its first render.
  let id: number | undefined;
  const entry: BoundMethod = {
    pkg,
    type,
    method,
    arity,
    get name() {
      return methodName(pkg, type, method);
    },
    get id() {
      return (id ??= methodId(pkg, type, method));
    },
  };
  table.push(entry);
  const call = (...args: A) => invoke(entry.id, args).then(decode);
  const withOptions = (options: CallOptions, ...args: A) => invoke(entry.id, args, options).then(decode);
  return Object.assign(call, { entry, withOptions }) as BoundFunction<A, R>;
}

const none = (): void => undefined;
const list = <T>(item: (v: unknown) => T) => (v: unknown) => asList(v, item);
const object = decodeJsonObject;

type Scope = [domain: number, line: string];

export const AuthService = {
  Login: bind<[identifier: string, password: string], boolean>('auth', 'AuthService', 'Login', 2, asBool),
  Logout: bind<[], void>('auth', 'AuthService', 'Logout', 0, none),
  HasSession: bind<[], boolean>('auth', 'AuthService', 'HasSession', 0, asBool),
  GetLoginToken: bind<[], string>('auth', 'AuthService', 'GetLoginToken', 0, asString),
  GetUserInfo: bind<[], ReturnType<typeof decodeProfile>>('auth', 'AuthService', 'GetUserInfo', 0, decodeProfile),
  InvalidateProfileCache: bind<[], void>('auth', 'AuthService', 'InvalidateProfileCache', 0, none),
  RegisterUserDomain: bind<[domain: number], void>('auth', 'AuthService', 'RegisterUserDomain', 1, none),
  RegisterCourseDomain: bind<[courseId: number, domain: number], void>('auth', 'AuthService', 'RegisterCourseDomain', 2, none),
  ListTeamSubvolumes: bind<[teamId: number], ReturnType<typeof decodeTeamSubvolume>[]>(
    'auth', 'AuthService', 'ListTeamSubvolumes', 1, list(decodeTeamSubvolume)),
};

export const QuitService = {
  AllowQuitWithTransfers: bind<[], void>('app', 'Service', 'AllowQuitWithTransfers', 0, none),
  DismissQuitConfirmation: bind<[], void>('app', 'Service', 'DismissQuitConfirmation', 0, none),
};

export const LogService = {
  Log: bind<[level: string, message: string, fields: JsonObject], void>('logging', 'LogService', 'Log', 3, none),
  ExportLogs: bind<[], string>('logging', 'LogService', 'ExportLogs', 0, asString),
  OpenLogExport: bind<[path: string], void>('logging', 'LogService', 'OpenLogExport', 1, none),
};

export const SettingService = {
  GetAppVersion: bind<[], string>('setting', 'SettingService', 'GetAppVersion', 0, asString),
  GetPreferences: bind<[], ReturnType<typeof decodePreferences>>('setting', 'SettingService', 'GetPreferences', 0, decodePreferences),
  SetTheme: bind<[theme: string], void>('setting', 'SettingService', 'SetTheme', 1, none),
  SetDownloadDir: bind<[path: string], void>('setting', 'SettingService', 'SetDownloadDir', 1, none),
  SelectDownloadDir: bind<[], string>('setting', 'SettingService', 'SelectDownloadDir', 0, asString),
  SetTransferConcurrency: bind<[value: number], void>('setting', 'SettingService', 'SetTransferConcurrency', 1, none),
  SetAutoResumeTransfers: bind<[on: boolean], void>('setting', 'SettingService', 'SetAutoResumeTransfers', 1, none),
  IsDeveloperModeEnabled: bind<[], boolean>('setting', 'SettingService', 'IsDeveloperModeEnabled', 0, asBool),
  SetDeveloperModeEnabled: bind<[on: boolean], void>('setting', 'SettingService', 'SetDeveloperModeEnabled', 1, none),
  SetAutoTrustHostKey: bind<[on: boolean], void>('setting', 'SettingService', 'SetAutoTrustHostKey', 1, none),
  GetWindowSize: bind<[], ReturnType<typeof decodeWindowSize>>('setting', 'SettingService', 'GetWindowSize', 0, decodeWindowSize),
  SetWindowSize: bind<[width: number, height: number], void>('setting', 'SettingService', 'SetWindowSize', 2, none),
  GetSelection: bind<[], ReturnType<typeof decodeSelection>>('setting', 'SettingService', 'GetSelection', 0, decodeSelection),
  SetSelection: bind<[scopeType: string, teamId: number, domain: number, line: string], void>(
    'setting', 'SettingService', 'SetSelection', 4, none),
  ListImportSourceProfiles: bind<[kind: string], ImportSourceProfile[]>(
    'setting', 'SettingService', 'ListImportSourceProfiles', 1, list(decodeImportProfile)),
  SaveImportSourceProfile: bind<[profile: ImportSourceProfile], ImportSourceProfile>(
    'setting', 'SettingService', 'SaveImportSourceProfile', 1, decodeImportProfile),
  DeleteImportSourceProfile: bind<[kind: string, id: string], ImportSourceProfile[]>(
    'setting', 'SettingService', 'DeleteImportSourceProfile', 2, list(decodeImportProfile)),
};

export const DomainService = {
  ListDomains: bind<[], ReturnType<typeof decodeDomainInfo>[]>('domain', 'DomainService', 'ListDomains', 0, list(decodeDomainInfo)),
};

type FsPath = [domain: number, line: string, path: string, scopeType: string, teamId: number];

export const FsService = {
  ListFiles: bind<FsPath, ReturnType<typeof decodeFileList>>('fs', 'FsService', 'ListFiles', 5, decodeFileList),
  UpdatePath: bind<[domain: number, line: string, path: string, target: string, scopeType: string, teamId: number], void>(
    'fs', 'FsService', 'UpdatePath', 6, none),
  DeletePath: bind<FsPath, void>('fs', 'FsService', 'DeletePath', 5, none),
  CreateFolder: bind<FsPath, void>('fs', 'FsService', 'CreateFolder', 5, none),
  BrowseImportSource: bind<[options: ImportSourceOptions, path: string], ReturnType<typeof decodeFileList>>(
    'fs', 'FsService', 'BrowseImportSource', 2, decodeFileList),
  ListImportSourceDirectory: bind<[options: ImportSourceOptions], ReturnType<typeof decodeFileList>>(
    'fs', 'FsService', 'ListImportSourceDirectory', 1, decodeFileList),
  ImportFromSource: bind<[...scope: Scope, targetPath: string, scopeType: string, teamId: number, options: ImportSourceOptions], void>(
    'fs', 'FsService', 'ImportFromSource', 6, none),
  SelectSSHPrivateKeyFile: bind<[], string>('fs', 'FsService', 'SelectSSHPrivateKeyFile', 0, asString),
  ListEnvironments: bind<[domain: number, page: number, keywords: string, statuses: number[], pageSize: number], JsonObject>(
    'fs', 'FsService', 'ListEnvironments', 5, object),
  GetEnvironmentQuota: bind<[], JsonObject>('fs', 'FsService', 'GetEnvironmentQuota', 0, object),
  RenameEnvironment: bind<[flagId: number, name: string], void>('fs', 'FsService', 'RenameEnvironment', 2, none),
  DeleteEnvironment: bind<[snapshotId: number], void>('fs', 'FsService', 'DeleteEnvironment', 1, none),
  RecoverEnvironment: bind<[snapshotId: number], void>('fs', 'FsService', 'RecoverEnvironment', 1, none),
  ListEnvironmentTransfers: bind<[page: number], JsonObject>('fs', 'FsService', 'ListEnvironmentTransfers', 1, object),
  TransferEnvironment: bind<[snapshotId: number, targetDomain: number], void>('fs', 'FsService', 'TransferEnvironment', 2, none),
  OperateEnvironmentTransfer: bind<[taskId: number, action: string], void>('fs', 'FsService', 'OperateEnvironmentTransfer', 2, none),
  CheckEnvironmentFile: bind<[domain: number, line: string, path: string], ReturnType<typeof decodeEnvironmentFileStat>>(
    'fs', 'FsService', 'CheckEnvironmentFile', 3, decodeEnvironmentFileStat),
  ListSnapshots: bind<[domain: number], JsonObject[]>('fs', 'FsService', 'ListSnapshots', 1, list(object)),
};

export const PlanService = {
  ListPlans: bind<[query: { domain: number; fromOrder: boolean }], JsonObject>('volume', 'PlanService', 'ListPlans', 1, object),
  ListOrders: bind<[domain: number], JsonObject>('volume', 'PlanService', 'ListOrders', 1, object),
  Purchase: bind<[options: { itemID: number; domain: number; modify: boolean; expectedPriceCent: number }], JsonObject>(
    'volume', 'PlanService', 'Purchase', 1, object),
  UpdateAutoRenewal: bind<[domain: number, enabled: boolean], JsonObject>('volume', 'PlanService', 'UpdateAutoRenewal', 2, object),
  GetBonusDiscounts: bind<[], JsonObject>('volume', 'PlanService', 'GetBonusDiscounts', 0, object),
  PreviewBonusPayment: bind<[options: { itemID: number; domain: number; modify: boolean }], JsonObject>(
    'volume', 'PlanService', 'PreviewBonusPayment', 1, object),
  PurchaseWithBonus: bind<
    [options: {
      itemID: number;
      domain: number;
      modify: boolean;
      checkPrice: boolean;
      expectedPriceCent: number;
      riskPromptShown: boolean;
      riskConfirmed: boolean;
    }],
    JsonObject
  >('volume', 'PlanService', 'PurchaseWithBonus', 1, object),
};

export const WalletService = {
  GetAccount: bind<[], AccountRecord | null>('wallet', 'WalletService', 'GetAccount', 0, readAccountRecord),
  GetLlmAccount: bind<[], number | null>('wallet', 'WalletService', 'GetLlmAccount', 0, readModelTokenCredit),
  ListBills: bind<[query: { page: number; perPage: number; catalog: number; keywords: string }], JsonObject>(
    'wallet', 'WalletService', 'ListBills', 1, object),
  ListBonusUsage: bind<[query: { page: number; perPage: number }], JsonObject>('wallet', 'WalletService', 'ListBonusUsage', 1, object),
  CreateRechargeOrder: bind<[feeCent: number, payType: number], JsonObject>('wallet', 'WalletService', 'CreateRechargeOrder', 2, object),
  GetRechargeOrder: bind<[code: string], JsonObject>('wallet', 'WalletService', 'GetRechargeOrder', 1, object),
};

export const InstanceService = {
  CloseAllTerminals: bind<[], void>('instance', 'InstanceService', 'CloseAllTerminals', 0, none),
  ListInstances: bind<[options: { page: number; perPage: number; keywords: string; statuses: string }], JsonObject>(
    'instance', 'InstanceService', 'ListInstances', 1, object),
  GetInstance: bind<[nodeId: number], JsonObject>('instance', 'InstanceService', 'GetInstance', 1, object),
  GetBills: bind<[requestId: string], JsonObject>('instance', 'InstanceService', 'GetBills', 1, object),
  GetSSHPassword: bind<[nodeId: number], string>('instance', 'InstanceService', 'GetSSHPassword', 1, asString),
  GetRDPPassword: bind<[nodeId: number], string>('instance', 'InstanceService', 'GetRDPPassword', 1, asString),
  GetMonitor: bind<[requestId: string], JsonObject>('instance', 'InstanceService', 'GetMonitor', 1, object),
  GetMonitorChart: bind<[requestId: string, chartTypes: number[]], JsonObject>('instance', 'InstanceService', 'GetMonitorChart', 2, object),
  Operate: bind<[nodeId: number, action: string, subject: string], void>('instance', 'InstanceService', 'Operate', 3, none),
  GetOperationData: bind<[nodeId: number, query: JsonObject], JsonObject>('instance', 'InstanceService', 'GetOperationData', 2, object),
  ExecuteOperation: bind<[nodeId: number, options: JsonObject], JsonObject>('instance', 'InstanceService', 'ExecuteOperation', 2, object),
  GetImageConfig: bind<[], JsonObject>('instance', 'InstanceService', 'GetImageConfig', 0, object),
  ListRentalTeams: bind<[], JsonObject>('instance', 'InstanceService', 'ListRentalTeams', 0, object),
  ListRentalPools: bind<[category: number, domains: string[]], JsonObject>('instance', 'InstanceService', 'ListRentalPools', 2, object),
  ListRentalImages: bind<[query: JsonObject], JsonObject>('instance', 'InstanceService', 'ListRentalImages', 1, object),
  GetRentalAccount: bind<[], JsonObject>('instance', 'InstanceService', 'GetRentalAccount', 0, object),
  RentInstance: bind<[options: JsonObject], JsonObject>('instance', 'InstanceService', 'RentInstance', 1, object),
  OpenTerminal: bind<[nodeId: number, cols: number, rows: number, trustedFingerprint: string], ReturnType<typeof decodeTerminalOpen>>(
    'instance', 'InstanceService', 'OpenTerminal', 4, decodeTerminalOpen),
  ReadTerminal: bind<[sessionId: string], ReturnType<typeof decodeTerminalRead>>(
    'instance', 'InstanceService', 'ReadTerminal', 1, decodeTerminalRead),
  WriteTerminal: bind<[sessionId: string, data: string], void>('instance', 'InstanceService', 'WriteTerminal', 2, none),
  ResizeTerminal: bind<[sessionId: string, cols: number, rows: number], void>('instance', 'InstanceService', 'ResizeTerminal', 3, none),
  CloseTerminal: bind<[sessionId: string], void>('instance', 'InstanceService', 'CloseTerminal', 1, none),
};

const tasks = list(decodeTransferTask);
type Queue<R> = [...scope: Scope, items: R[], scopeType: string, teamId: number];
type TaskId = [taskId: number];
const transfer = <A extends unknown[], R>(method: string, arity: A['length'], decode: (v: unknown) => R) =>
  bind<A, R>('transfer', 'TransferService', method, arity, decode);

export const TransferService = {
  Start: transfer<[], void>('Start', 0, none),
  ListDownloadTasks: transfer<[], ReturnType<typeof tasks>>('ListDownloadTasks', 0, tasks),
  ListUploadTasks: transfer<[], ReturnType<typeof tasks>>('ListUploadTasks', 0, tasks),
  ListImportTasks: transfer<[], ReturnType<typeof tasks>>('ListImportTasks', 0, tasks),
  QueueDownloads: transfer<Queue<DownloadRequest>, ReturnType<typeof tasks>>('QueueDownloads', 5, tasks),
  QueueUploads: transfer<[...scope: Scope, targetPath: string, items: UploadRequest[], scopeType: string, teamId: number], ReturnType<typeof tasks>>(
    'QueueUploads', 6, tasks),
  QueueImports: transfer<Queue<ImportRequest>, ReturnType<typeof tasks>>('QueueImports', 5, tasks),
  ListDownloadSubtasks: transfer<TaskId, ReturnType<typeof tasks>>('ListDownloadSubtasks', 1, tasks),
  ListUploadSubtasks: transfer<TaskId, ReturnType<typeof tasks>>('ListUploadSubtasks', 1, tasks),
  ListImportSubtasks: transfer<TaskId, ReturnType<typeof tasks>>('ListImportSubtasks', 1, tasks),
  PauseDownloadTask: transfer<TaskId, void>('PauseDownloadTask', 1, none),
  PauseUploadTask: transfer<TaskId, void>('PauseUploadTask', 1, none),
  PauseImportTask: transfer<TaskId, void>('PauseImportTask', 1, none),
  ResumeDownloadTask: transfer<TaskId, void>('ResumeDownloadTask', 1, none),
  ResumeUploadTask: transfer<TaskId, void>('ResumeUploadTask', 1, none),
  ResumeImportTask: transfer<TaskId, void>('ResumeImportTask', 1, none),
  RetryDownloadTask: transfer<TaskId, void>('RetryDownloadTask', 1, none),
  RetryUploadTask: transfer<TaskId, void>('RetryUploadTask', 1, none),
  RetryImportTask: transfer<TaskId, void>('RetryImportTask', 1, none),
  CancelDownloadTask: transfer<TaskId, void>('CancelDownloadTask', 1, none),
  CancelUploadTask: transfer<TaskId, void>('CancelUploadTask', 1, none),
  CancelImportTask: transfer<TaskId, void>('CancelImportTask', 1, none),
  ClearDownloadTask: transfer<TaskId, void>('ClearDownloadTask', 1, none),
  ClearUploadTask: transfer<TaskId, void>('ClearUploadTask', 1, none),
  ClearImportTask: transfer<TaskId, void>('ClearImportTask', 1, none),
  PauseAllTransfers: transfer<[], void>('PauseAllTransfers', 0, none),
  PauseAllDownloads: transfer<[], void>('PauseAllDownloads', 0, none),
  PauseAllUploads: transfer<[], void>('PauseAllUploads', 0, none),
  PauseAllImports: transfer<[], void>('PauseAllImports', 0, none),
  OpenDownloadPath: transfer<TaskId, void>('OpenDownloadPath', 1, none),
  OpenUploadPath: transfer<TaskId, void>('OpenUploadPath', 1, none),
  SelectUploadItems: transfer<[], string[]>('SelectUploadItems', 0, list(asString)),
  SelectUploadFolders: transfer<[], string[]>('SelectUploadFolders', 0, list(asString)),
};

export const UpdateService = {
  CheckForUpdates: bind<[], ReturnType<typeof decodeCheckResult>>('update', 'Service', 'CheckForUpdates', 0, decodeCheckResult),
  CheckForUpdatesManual: bind<[], ReturnType<typeof decodeCheckResult>>('update', 'Service', 'CheckForUpdatesManual', 0, decodeCheckResult),
  IgnoreVersion: bind<[version: string], void>('update', 'Service', 'IgnoreVersion', 1, none),
  DownloadUpdate: bind<[url: string, checksum: string], ReturnType<typeof decodeDownloadResult>>(
    'update', 'Service', 'DownloadUpdate', 2, decodeDownloadResult),
  InstallDownloadedUpdate: bind<[filePath: string], void>('update', 'Service', 'InstallDownloadedUpdate', 1, none),
  DownloadAndInstall: bind<[url: string, checksum: string], void>('update', 'Service', 'DownloadAndInstall', 2, none),
};

export const FeedbackService = {
  LoadScreenshot: bind<[path: string], ReturnType<typeof decodeScreenshot>>('feedback', 'Service', 'LoadScreenshot', 1, decodeScreenshot),
  SelectScreenshots: bind<[], string[]>('feedback', 'Service', 'SelectScreenshots', 0, list(asString)),
  Submit: bind<[options: SubmitOptions], ReturnType<typeof decodeSubmitResult>>('feedback', 'Service', 'Submit', 1, decodeSubmitResult),
};

export const McpService = {
  GetStatus: bind<[], ReturnType<typeof decodeMcpStatus>>('mcp', 'Service', 'GetStatus', 0, decodeMcpStatus),
  SetEnabled: bind<[on: boolean], ReturnType<typeof decodeMcpStatus>>('mcp', 'Service', 'SetEnabled', 1, decodeMcpStatus),
  SetAllowWrite: bind<[on: boolean], ReturnType<typeof decodeMcpStatus>>('mcp', 'Service', 'SetAllowWrite', 1, decodeMcpStatus),
  RenewAccessToken: bind<[], ReturnType<typeof decodeMcpStatus>>('mcp', 'Service', 'RenewAccessToken', 0, decodeMcpStatus),
};

/** Every bound method, in the order of the services' registration. */
export const boundMethods: readonly BoundMethod[] = table;
