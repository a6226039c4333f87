/**
 * The update flow the front end drives: checks (automatic or asked for),
 * the download of a new version, the ready toast and the installation.
 */
import type { CheckResult, DownloadResult } from '../bindings/types';
import { codedErrorOf, failureText, userMessage } from './failure';

export type CheckSource = 'auto' | 'manual';

export interface DownloadedUpdate {
  currentVersion: string;
  latestVersion: string;
  releaseDate: string;
  releaseNotes: string;
  mandatory: boolean;
  downloadUrl: string;
  checksum: string;
  platform: string;
  filePath: string;
  fileExtension: string;
  size: number;
}

export interface UpdateState {
  checkCount: number;
  source: CheckSource | null;
  checking: boolean;
  installing: boolean;
  downloaded: DownloadedUpdate | null;
}

export const initialUpdateState: UpdateState = {
  checkCount: 0,
  source: null,
  checking: false,
  installing: false,
  downloaded: null,
};

export interface ReadyToastHandlers {
  onInstall(): void;
  /** The user closed the toast. */
  onClose(): void;
}

export interface UpdateDeps {
  check(manual: boolean): Promise<CheckResult>;
  download(url: string, checksum: string): Promise<DownloadResult>;
  install(filePath: string): Promise<void>;
  notifySuccess(message: string): void;
  notifyError(message: string): void;
  showReadyToast(version: string, handlers: ReadyToastHandlers): void;
  dismissReadyToast(): void;
  openUrl(url: string): void;
}

export const UPDATE_CHECK_INTERVAL_MS = 7200 * 1000;

/** The user text for a failed installation, from the failure's text. */
export function installFailureText(err: unknown): string {
  const coded = codedErrorOf(err);
  const text = (coded && coded.message !== '' ? coded.message : failureText(err)).toLowerCase();
  if (text.includes('archive update requires manual installation')) {
    return '当前 Linux 更新包为压缩包，需手动安装。已为你打开下载页。';
  }
  if (text.includes('update checksum verification failed')) return '更新包校验失败，请重试。已为你打开下载页。';
  if (text.includes('update file is not available')) return '更新文件已失效，请重新检查更新。';
  return '安装更新失败，已为你打开下载页';
}

type ShowReason = 'auto' | 'manual' | 'download';

export class UpdateFlow {
  /** The ready toast on screen, if any. */
  private shown: { version: string; dismissedByUs: boolean } | null = null;
  /** The version whose ready toast the user closed; automatic checks keep quiet about it. */
  private closedVersion: string | null = null;

  constructor(
    private readonly deps: UpdateDeps,
    private readonly get: () => UpdateState,
    private readonly set: (patch: Partial<UpdateState>) => void,
  ) {}

  /** Runs one check; a request while a check runs is dropped. */
  async requestCheck(source: CheckSource): Promise<void> {
    if (this.get().checking) return;
    this.set({ checking: true, source, checkCount: this.get().checkCount + 1 });
    const manual = source === 'manual';
    let downloading = false;
    try {
      const result = await this.deps.check(manual);
      if (!result.hasUpdate) {
        if (manual) this.deps.notifySuccess('当前已是最新版本');
        return;
      }
      const latest = result.latestVersion.trim();
      const existing = this.get().downloaded;
      if (existing && existing.filePath.trim() !== '' && existing.latestVersion.trim() === latest) {
        this.showReady(existing, source);
        return;
      }
      downloading = true;
      const url = result.downloadUrl.trim();
      if (url === '') throw new Error('download url cannot be empty');
      const file = await this.deps.download(url, result.checksum ?? '');
      if (latest === '' || file.filePath.trim() === '') throw new Error('downloaded update is invalid');
      const downloaded: DownloadedUpdate = {
        currentVersion: result.currentVersion,
        latestVersion: result.latestVersion,
        releaseDate: result.releaseDate,
        releaseNotes: result.releaseNotes,
        mandatory: result.mandatory,
        downloadUrl: result.downloadUrl,
        checksum: result.checksum,
        platform: result.platform,
        filePath: file.filePath,
        fileExtension: file.fileExtension,
        size: file.size,
      };
      this.set({ downloaded });
      this.showReady(downloaded, 'download');
    } catch (err) {
      if (!manual) return;
      this.deps.notifyError(downloading ? userMessage(err, { fallback: '自动下载更新失败，请重试！' }) : '检查更新失败，请重试！');
    } finally {
      this.set({ checking: false });
    }
  }

  /** Installs the downloaded update; the back end quits the application on success. */
  async install(): Promise<void> {
    const update = this.get().downloaded;
    if (!update || update.filePath.trim() === '') {
      this.deps.notifyError('更新文件无效，请重新检查更新');
      return;
    }
    this.dismissReady();
    this.set({ installing: true });
    try {
      await this.deps.install(update.filePath);
    } catch (err) {
      this.deps.notifyError(installFailureText(err));
      if (update.downloadUrl.trim() !== '') this.deps.openUrl(update.downloadUrl.trim());
    } finally {
      this.set({ installing: false });
    }
  }

  private showReady(update: DownloadedUpdate, reason: ShowReason): void {
    if (this.shown) return;
    const version = update.latestVersion.trim();
    if (reason === 'auto' && this.closedVersion === version) return;
    this.closedVersion = null;
    const shown = { version, dismissedByUs: false };
    this.shown = shown;
    this.deps.showReadyToast(version, {
      onInstall: () => {
        void this.install();
      },
      onClose: () => {
        if (this.shown === shown) this.shown = null;
        if (!shown.dismissedByUs) this.closedVersion = version;
      },
    });
  }

  private dismissReady(): void {
    const shown = this.shown;
    if (shown) shown.dismissedByUs = true;
    this.shown = null;
    this.deps.dismissReadyToast();
  }
}
