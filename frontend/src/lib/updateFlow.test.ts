import { describe, expect, it } from 'vitest';
import { decodeCheckResult, type CheckResult, type DownloadResult } from '../bindings/types';
import { CallError, codedCallError } from '../runtime/transport';
import { initialUpdateState, installFailureText, UpdateFlow, type ReadyToastHandlers, type UpdateState } from './updateFlow';

const update = (latest: string, extra: Partial<CheckResult> = {}): CheckResult => ({
  ...decodeCheckResult({}),
  hasUpdate: true,
  currentVersion: '3.1.2',
  latestVersion: latest,
  downloadUrl: `https://dl.example/quorrel-${latest}.deb`,
  checksum: 'sha256:abc',
  ...extra,
});

function harness(options: { checks?: Array<CheckResult | Error | Promise<CheckResult>>; install?: () => Promise<void> } = {}) {
  let state: UpdateState = { ...initialUpdateState };
  const log: string[] = [];
  const checks = [...(options.checks ?? [])];
  let toast: ReadyToastHandlers | null = null;
  const downloads: string[] = [];
  const flow = new UpdateFlow(
    {
      check: async (manual) => {
        log.push(manual ? 'check:manual' : 'check:auto');
        const next = checks.shift() ?? update('3.1.2', { hasUpdate: false });
        if (next instanceof Error) throw next;
        return next;
      },
      download: async (url, checksum): Promise<DownloadResult> => {
        downloads.push(`${url}|${checksum}`);
        if (url.includes('broken')) throw new CallError('download update failed: status 404');
        return { filePath: `/tmp/zentora-update-x/update.deb`, fileExtension: '.deb', size: 10 };
      },
      install: options.install ?? (async () => undefined),
      notifySuccess: (m) => log.push(`success:${m}`),
      notifyError: (m) => log.push(`error:${m}`),
      showReadyToast: (version, handlers) => {
        log.push(`ready:${version}`);
        toast = handlers;
      },
      dismissReadyToast: () => log.push('dismiss'),
      openUrl: (url) => log.push(`open:${url}`),
    },
    () => state,
    (patch) => {
      state = { ...state, ...patch };
    },
  );
  return { flow, log, downloads, state: () => state, toast: () => toast! };
}

describe('update checks', () => {
  it('a manual check without an update says so; an automatic one says nothing', async () => {
    const h = harness();
    await h.flow.requestCheck('auto');
    await h.flow.requestCheck('manual');
    expect(h.log).toEqual(['check:auto', 'check:manual', 'success:当前已是最新版本']);
    expect(h.state().checkCount).toBe(2);
  });

  it('an automatic check while a manual check runs is dropped', async () => {
    let release!: (r: CheckResult) => void;
    const h = harness({ checks: [new Promise<CheckResult>((r) => (release = r))] });
    const manual = h.flow.requestCheck('manual');
    await h.flow.requestCheck('auto');
    release(update('3.1.2', { hasUpdate: false }));
    await manual;
    expect(h.log.filter((l) => l.startsWith('check:'))).toEqual(['check:manual']);
    expect(h.state().checking).toBe(false);
  });

  it('failures are shown only for manual checks', async () => {
    const h = harness({ checks: [new Error('request update manifest failed: status 500'), new Error('x')] });
    await h.flow.requestCheck('auto');
    await h.flow.requestCheck('manual');
    expect(h.log.filter((l) => l.startsWith('error:'))).toEqual(['error:检查更新失败，请重试！']);
  });

  it('a manual download failure shows the download fallback', async () => {
    const h = harness({ checks: [update('3.2.0', { downloadUrl: 'https://broken/x' })] });
    await h.flow.requestCheck('manual');
    expect(h.log).toContain('error:自动下载更新失败，请重试！');
  });

  it('an empty download URL fails the check', async () => {
    const h = harness({ checks: [update('3.2.0', { downloadUrl: '  ' })] });
    await h.flow.requestCheck('manual');
    expect(h.downloads).toEqual([]);
    expect(h.log).toContain('error:自动下载更新失败，请重试！');
  });

  it('downloads a new version at once and offers it', async () => {
    const h = harness({ checks: [update(' 3.2.0 ')] });
    await h.flow.requestCheck('auto');
    expect(h.downloads).toEqual(['https://dl.example/quorrel- 3.2.0 .deb|sha256:abc']);
    expect(h.log).toContain('ready:3.2.0');
    expect(h.state().downloaded?.filePath).toBe('/tmp/zentora-update-x/update.deb');
  });

  it('after the ready toast is closed, automatic checks keep quiet about that version; a manual check shows it again', async () => {
    const h = harness({ checks: [update('3.2.0'), update('3.2.0'), update('3.2.0')] });
    await h.flow.requestCheck('auto');
    h.toast().onClose();
    await h.flow.requestCheck('auto');
    expect(h.log.filter((l) => l.startsWith('ready:'))).toHaveLength(1);
    expect(h.downloads).toHaveLength(1);
    await h.flow.requestCheck('manual');
    expect(h.log.filter((l) => l.startsWith('ready:'))).toHaveLength(2);
  });

  it('the ready toast is not shown twice while it shows', async () => {
    const h = harness({ checks: [update('3.2.0'), update('3.2.0')] });
    await h.flow.requestCheck('auto');
    await h.flow.requestCheck('manual');
    expect(h.log.filter((l) => l.startsWith('ready:'))).toHaveLength(1);
  });
});

describe('installing', () => {
  it('without a downloaded update says the file is invalid', async () => {
    const h = harness();
    await h.flow.install();
    expect(h.log).toEqual(['error:更新文件无效，请重新检查更新']);
  });

  it('a checksum failure is mapped and opens the download page; the mark is cleared', async () => {
    const h = harness({
      checks: [update('3.2.0')],
      install: async () => {
        throw new CallError('Update checksum verification failed');
      },
    });
    await h.flow.requestCheck('auto');
    await h.flow.install();
    expect(h.log.slice(-3)).toEqual([
      'dismiss',
      'error:更新包校验失败，请重试。已为你打开下载页。',
      'open:https://dl.example/quorrel-3.2.0.deb',
    ]);
    expect(h.state().installing).toBe(false);
  });

  it('dismissing the toast to install does not count as the user closing it', async () => {
    const h = harness({
      checks: [update('3.2.0'), update('3.2.0')],
      install: async () => {
        throw new Error('boom');
      },
    });
    await h.flow.requestCheck('auto');
    await h.flow.install();
    h.toast().onClose(); // the library reports the programmatic dismissal later
    await h.flow.requestCheck('auto');
    expect(h.log.filter((l) => l.startsWith('ready:'))).toHaveLength(2);
  });

  it.each([
    ['archive', new CallError('archive update requires manual installation'), '当前 Linux 更新包为压缩包，需手动安装。已为你打开下载页。'],
    ['coded message', codedCallError(1, 'Update file is not available'), '更新文件已失效，请重新检查更新。'],
    ['anything else', new CallError('exec format error'), '安装更新失败，已为你打开下载页'],
  ])('failure text: %s', (_name, err, expected) => {
    expect(installFailureText(err)).toBe(expected);
  });
});
