/**
 * Every bound method of the back end's 13 services, each a typed function
 * that calls it by ID over the runtime transport. `boundMethods` is the table
 * the back end's own registry is checked against.
 */
import { methodId, methodName } from '../runtime/fnv';
import { invoke, type CallOptions } from '../runtime/transport';
import { asBool, asList, asString, type JsonObject } from './decode';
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
  decodeProfile,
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

function bind<A extends unknown[], R>(pkg: string, type: string, method: string, decode: (value: unknown) => R) {
  const entry: BoundMethod = { pkg, type, method, name: methodName(pkg, type, method), id: methodId(pkg, type, method) };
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
  Login: bind<[identifier: string, password: string], boolean>('auth', 'AuthService', 'Login', asBool),
  Logout: bind<[], void>('auth', 'AuthService', 'Logout', none),
  HasSession: bind<[], boolean>('auth', 'AuthService', 'HasSession', asBool),
  GetLoginToken: bind<[], string>('auth', 'AuthService', 'GetLoginToken', asString),
  GetUserInfo: bind<[], ReturnType<typeof decodeProfile>>('auth', 'AuthService', 'GetUserInfo', decodeProfile),
  InvalidateProfileCache: bind<[], void>('auth', 'AuthService', 'InvalidateProfileCache', none),
  RegisterUserDomain: bind<[domain: number], void>('auth', 'AuthService', 'RegisterUserDomain', none),
  RegisterCourseDomain: bind<[courseId: number, domain: number], void>('auth', 'AuthService', 'RegisterCourseDomain', none),
  ListTeamSubvolumes: bind<[teamId: number], ReturnType<typeof decodeTeamSubvolume>[]>(
    'auth', 'AuthService', 'ListTeamSubvolumes', list(decodeTeamSubvolume)),
};

export const QuitService = {
  AllowQuitWithTransfers: bind<[], void>('app', 'Service', 'AllowQuitWithTransfers', none),
  DismissQuitConfirmation: bind<[], void>('app', 'Service', 'DismissQuitConfirmation', none),
};

export const LogService = {
  Log: bind<[level: string, message: string, fields: JsonObject], void>('logging', 'LogService', 'Log', none),
  ExportLogs: bind<[], string>('logging', 'LogService', 'ExportLogs', asString),
  OpenLogExport: bind<[path: string], void>('logging', 'LogService', 'OpenLogExport', none),
};

export const SettingService = {
  GetAppVersion: bind<[], string>('setting', 'SettingService', 'GetAppVersion', asString),
  GetPreferences: bind<[], ReturnType<typeof decodePreferences>>('setting', 'SettingService', 'GetPreferences', decodePreferences),
  SetTheme: bind<[theme: string], void>('setting', 'SettingService', 'SetTheme', none),
  SetDownloadDir: bind<[path: string], void>('setting', 'SettingService', 'SetDownloadDir', none),
  SelectDownloadDir: bind<[], string>('setting', 'SettingService', 'SelectDownloadDir', asString),
  SetTransferConcurrency: bind<[value: number], void>('setting', 'SettingService', 'SetTransferConcurrency', none),
  SetAutoResumeTransfers: bind<[on: boolean], void>('setting', 'SettingService', 'SetAutoResumeTransfers', none),
  IsDeveloperModeEnabled: bind<[], boolean>('setting', 'SettingService', 'IsDeveloperModeEnabled', asBool),
  SetDeveloperModeEnabled: bind<[on: boolean], void>('setting', 'SettingService', 'SetDeveloperModeEnabled', none),
  SetAutoTrustHostKey: bind<[on: boolean], void>('setting', 'SettingService', 'SetAutoTrustHostKey', none),
  GetWindowSize: bind<[], ReturnType<typeof decodeWindowSize>>('setting', 'SettingService', 'GetWindowSize', decodeWindowSize),
  SetWindowSize: bind<[width: number, height: number], void>('setting', 'SettingService', 'SetWindowSize', none),
  GetSelection: bind<[], ReturnType<typeof decodeSelection>>('setting', 'SettingService', 'GetSelection', decodeSelection),
  SetSelection: bind<[scopeType: string, teamId: number, domain: number, line: string], void>(
    'setting', 'SettingService', 'SetSelection', none),
  ListImportSourceProfiles: bind<[kind: string], ImportSourceProfile[]>(
    'setting', 'SettingService', 'ListImportSourceProfiles', list(decodeImportProfile)),
  SaveImportSourceProfile: bind<[profile: ImportSourceProfile], ImportSourceProfile>(
    'setting', 'SettingService', 'SaveImportSourceProfile', decodeImportProfile),
  DeleteImportSourceProfile: bind<[kind: string, id: string], ImportSourceProfile[]>(
    'setting', 'SettingService', 'DeleteImportSourceProfile', list(decodeImportProfile)),
};

export const DomainService = {
  ListDomains: bind<[], ReturnType<typeof decodeDomainInfo>[]>('domain', 'DomainService', 'ListDomains', list(decodeDomainInfo)),
};

type FsPath = [domain: number, line: string, path: string, scopeType: string, teamId: number];

export const FsService = {
  ListFiles: bind<FsPath, ReturnType<typeof decodeFileList>>('fs', 'FsService', 'ListFiles', decodeFileList),
  UpdatePath: bind<[domain: number, line: string, path: string, target: string, scopeType: string, teamId: number], void>(
    'fs', 'FsService', 'UpdatePath', none),
  DeletePath: bind<FsPath, void>('fs', 'FsService', 'DeletePath', none),
  CreateFolder: bind<FsPath, void>('fs', 'FsService', 'CreateFolder', none),
  BrowseImportSource: bind<[options: ImportSourceOptions, path: string], ReturnType<typeof decodeFileList>>(
    'fs', 'FsService', 'BrowseImportSource', decodeFileList),
  ListImportSourceDirectory: bind<[options: ImportSourceOptions], ReturnType<typeof decodeFileList>>(
    'fs', 'FsService', 'ListImportSourceDirectory', decodeFileList),
  ImportFromSource: bind<[...scope: Scope, targetPath: string, scopeType: string, teamId: number, options: ImportSourceOptions], void>(
    'fs', 'FsService', 'ImportFromSource', none),
  SelectSSHPrivateKeyFile: bind<[], string>('fs', 'FsService', 'SelectSSHPrivateKeyFile', asString),
  ListEnvironments: bind<[domain: number, page: number, keywords: string, statuses: number[], pageSize: number], JsonObject>(
    'fs', 'FsService', 'ListEnvironments', object),
  GetEnvironmentQuota: bind<[], JsonObject>('fs', 'FsService', 'GetEnvironmentQuota', object),
  RenameEnvironment: bind<[flagId: number, name: string], void>('fs', 'FsService', 'RenameEnvironment', none),
  DeleteEnvironment: bind<[snapshotId: number], void>('fs', 'FsService', 'DeleteEnvironment', none),
  RecoverEnvironment: bind<[snapshotId: number], void>('fs', 'FsService', 'RecoverEnvironment', none),
  ListEnvironmentTransfers: bind<[page: number], JsonObject>('fs', 'FsService', 'ListEnvironmentTransfers', object),
  TransferEnvironment: bind<[snapshotId: number, targetDomain: number], void>('fs', 'FsService', 'TransferEnvironment', none),
  OperateEnvironmentTransfer: bind<[taskId: number, action: string], void>('fs', 'FsService', 'OperateEnvironmentTransfer', none),
  CheckEnvironmentFile: bind<[domain: number, line: string, path: string], ReturnType<typeof decodeEnvironmentFileStat>>(
    'fs', 'FsService', 'CheckEnvironmentFile', decodeEnvironmentFileStat),
  ListSnapshots: bind<[domain: number], JsonObject[]>('fs', 'FsService', 'ListSnapshots', list(object)),
};

export const PlanService = {
  ListPlans: bind<[query: { domain: number; fromOrder: boolean }], JsonObject>('volume', 'PlanService', 'ListPlans', object),
  ListOrders: bind<[domain: number], JsonObject>('volume', 'PlanService', 'ListOrders', object),
  Purchase: bind<[options: { itemID: number; domain: number; modify: boolean; expectedPriceCent: number }], JsonObject>(
    'volume', 'PlanService', 'Purchase', object),
  UpdateAutoRenewal: bind<[domain: number, enabled: boolean], JsonObject>('volume', 'PlanService', 'UpdateAutoRenewal', object),
  GetBonusDiscounts: bind<[], JsonObject>('volume', 'PlanService', 'GetBonusDiscounts', object),
  PreviewBonusPayment: bind<[options: { itemID: number; domain: number; modify: boolean }], JsonObject>(
    'volume', 'PlanService', 'PreviewBonusPayment', object),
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
  >('volume', 'PlanService', 'PurchaseWithBonus', object),
};

export const WalletService = {
  GetAccount: bind<[], JsonObject>('wallet', 'WalletService', 'GetAccount', object),
  GetLlmAccount: bind<[], JsonObject>('wallet', 'WalletService', 'GetLlmAccount', object),
  ListBills: bind<[query: { page: number; perPage: number; catalog: number; keywords: string }], JsonObject>(
    'wallet', 'WalletService', 'ListBills', object),
  ListBonusUsage: bind<[query: { page: number; perPage: number }], JsonObject>('wallet', 'WalletService', 'ListBonusUsage', object),
  CreateRechargeOrder: bind<[feeCent: number, payType: number], JsonObject>('wallet', 'WalletService', 'CreateRechargeOrder', object),
  GetRechargeOrder: bind<[code: string], JsonObject>('wallet', 'WalletService', 'GetRechargeOrder', object),
};

export const InstanceService = {
  CloseAllTerminals: bind<[], void>('instance', 'InstanceService', 'CloseAllTerminals', none),
  ListInstances: bind<[options: { page: number; perPage: number; keywords: string; statuses: number[] }], JsonObject>(
    'instance', 'InstanceService', 'ListInstances', object),
  GetInstance: bind<[nodeId: number], JsonObject>('instance', 'InstanceService', 'GetInstance', object),
  GetBills: bind<[requestId: string], JsonObject>('instance', 'InstanceService', 'GetBills', object),
  GetSSHPassword: bind<[nodeId: number], string>('instance', 'InstanceService', 'GetSSHPassword', asString),
  GetRDPPassword: bind<[nodeId: number], string>('instance', 'InstanceService', 'GetRDPPassword', asString),
  GetMonitor: bind<[requestId: string], JsonObject>('instance', 'InstanceService', 'GetMonitor', object),
  GetMonitorChart: bind<[requestId: string, chartTypes: number[]], JsonObject>('instance', 'InstanceService', 'GetMonitorChart', object),
  Operate: bind<[nodeId: number, action: string, subject: string], void>('instance', 'InstanceService', 'Operate', none),
  GetOperationData: bind<[nodeId: number, query: JsonObject], JsonObject>('instance', 'InstanceService', 'GetOperationData', object),
  ExecuteOperation: bind<[nodeId: number, options: JsonObject], JsonObject>('instance', 'InstanceService', 'ExecuteOperation', object),
  GetImageConfig: bind<[], JsonObject>('instance', 'InstanceService', 'GetImageConfig', object),
  ListRentalTeams: bind<[], JsonObject>('instance', 'InstanceService', 'ListRentalTeams', object),
  ListRentalPools: bind<[category: number, keywords: string], JsonObject>('instance', 'InstanceService', 'ListRentalPools', object),
  ListRentalImages: bind<[query: JsonObject], JsonObject>('instance', 'InstanceService', 'ListRentalImages', object),
  GetRentalAccount: bind<[], JsonObject>('instance', 'InstanceService', 'GetRentalAccount', object),
  RentInstance: bind<[options: JsonObject], JsonObject>('instance', 'InstanceService', 'RentInstance', object),
  OpenTerminal: bind<[nodeId: number, cols: number, rows: number, trustedFingerprint: string], ReturnType<typeof decodeTerminalOpen>>(
    'instance', 'InstanceService', 'OpenTerminal', decodeTerminalOpen),
  ReadTerminal: bind<[sessionId: string], ReturnType<typeof decodeTerminalRead>>(
    'instance', 'InstanceService', 'ReadTerminal', decodeTerminalRead),
  WriteTerminal: bind<[sessionId: string, data: string], void>('instance', 'InstanceService', 'WriteTerminal', none),
  ResizeTerminal: bind<[sessionId: string, cols: number, rows: number], void>('instance', 'InstanceService', 'ResizeTerminal', none),
  CloseTerminal: bind<[sessionId: string], void>('instance', 'InstanceService', 'CloseTerminal', none),
};

const tasks = list(decodeTransferTask);
type Queue<R> = [...scope: Scope, items: R[], scopeType: string, teamId: number];
type TaskId = [taskId: number];
const transfer = <A extends unknown[], R>(method: string, decode: (v: unknown) => R) =>
  bind<A, R>('transfer', 'TransferService', method, decode);

export const TransferService = {
  Start: transfer<[], void>('Start', none),
  ListDownloadTasks: transfer<[], ReturnType<typeof tasks>>('ListDownloadTasks', tasks),
  ListUploadTasks: transfer<[], ReturnType<typeof tasks>>('ListUploadTasks', tasks),
  ListImportTasks: transfer<[], ReturnType<typeof tasks>>('ListImportTasks', tasks),
  QueueDownloads: transfer<Queue<DownloadRequest>, ReturnType<typeof tasks>>('QueueDownloads', tasks),
  QueueUploads: transfer<[...scope: Scope, targetPath: string, items: UploadRequest[], scopeType: string, teamId: number], ReturnType<typeof tasks>>(
    'QueueUploads', tasks),
  QueueImports: transfer<Queue<ImportRequest>, ReturnType<typeof tasks>>('QueueImports', tasks),
  ListDownloadSubtasks: transfer<TaskId, ReturnType<typeof tasks>>('ListDownloadSubtasks', tasks),
  ListUploadSubtasks: transfer<TaskId, ReturnType<typeof tasks>>('ListUploadSubtasks', tasks),
  ListImportSubtasks: transfer<TaskId, ReturnType<typeof tasks>>('ListImportSubtasks', tasks),
  PauseDownloadTask: transfer<TaskId, void>('PauseDownloadTask', none),
  PauseUploadTask: transfer<TaskId, void>('PauseUploadTask', none),
  PauseImportTask: transfer<TaskId, void>('PauseImportTask', none),
  ResumeDownloadTask: transfer<TaskId, void>('ResumeDownloadTask', none),
  ResumeUploadTask: transfer<TaskId, void>('ResumeUploadTask', none),
  ResumeImportTask: transfer<TaskId, void>('ResumeImportTask', none),
  RetryDownloadTask: transfer<TaskId, void>('RetryDownloadTask', none),
  RetryUploadTask: transfer<TaskId, void>('RetryUploadTask', none),
  RetryImportTask: transfer<TaskId, void>('RetryImportTask', none),
  CancelDownloadTask: transfer<TaskId, void>('CancelDownloadTask', none),
  CancelUploadTask: transfer<TaskId, void>('CancelUploadTask', none),
  CancelImportTask: transfer<TaskId, void>('CancelImportTask', none),
  ClearDownloadTask: transfer<TaskId, void>('ClearDownloadTask', none),
  ClearUploadTask: transfer<TaskId, void>('ClearUploadTask', none),
  ClearImportTask: transfer<TaskId, void>('ClearImportTask', none),
  PauseAllTransfers: transfer<[], void>('PauseAllTransfers', none),
  PauseAllDownloads: transfer<[], void>('PauseAllDownloads', none),
  PauseAllUploads: transfer<[], void>('PauseAllUploads', none),
  PauseAllImports: transfer<[], void>('PauseAllImports', none),
  OpenDownloadPath: transfer<TaskId, void>('OpenDownloadPath', none),
  OpenUploadPath: transfer<TaskId, void>('OpenUploadPath', none),
  SelectUploadItems: transfer<[], string[]>('SelectUploadItems', list(asString)),
  SelectUploadFolders: transfer<[], string[]>('SelectUploadFolders', list(asString)),
};

export const UpdateService = {
  CheckForUpdates: bind<[], ReturnType<typeof decodeCheckResult>>('update', 'Service', 'CheckForUpdates', decodeCheckResult),
  CheckForUpdatesManual: bind<[], ReturnType<typeof decodeCheckResult>>('update', 'Service', 'CheckForUpdatesManual', decodeCheckResult),
  IgnoreVersion: bind<[version: string], void>('update', 'Service', 'IgnoreVersion', none),
  DownloadUpdate: bind<[url: string, checksum: string], ReturnType<typeof decodeDownloadResult>>(
    'update', 'Service', 'DownloadUpdate', decodeDownloadResult),
  InstallDownloadedUpdate: bind<[filePath: string], void>('update', 'Service', 'InstallDownloadedUpdate', none),
  DownloadAndInstall: bind<[url: string, checksum: string], void>('update', 'Service', 'DownloadAndInstall', none),
};

export const FeedbackService = {
  LoadScreenshot: bind<[path: string], ReturnType<typeof decodeScreenshot>>('feedback', 'Service', 'LoadScreenshot', decodeScreenshot),
  Submit: bind<[options: SubmitOptions], ReturnType<typeof decodeSubmitResult>>('feedback', 'Service', 'Submit', decodeSubmitResult),
};

export const McpService = {
  GetStatus: bind<[], ReturnType<typeof decodeMcpStatus>>('mcp', 'Service', 'GetStatus', decodeMcpStatus),
  SetEnabled: bind<[on: boolean], ReturnType<typeof decodeMcpStatus>>('mcp', 'Service', 'SetEnabled', decodeMcpStatus),
  SetAllowWrite: bind<[on: boolean], ReturnType<typeof decodeMcpStatus>>('mcp', 'Service', 'SetAllowWrite', decodeMcpStatus),
};

/** Every bound method, in the order of the services' registration. */
export const boundMethods: readonly BoundMethod[] = table;
