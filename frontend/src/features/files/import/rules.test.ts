import { describe, expect, it } from 'vitest';
import { browseStart, buildItems, connectionProblem, httpItem, initialForm, isPemText, normalizeProfile, profileFromForm, remoteSources, sortRemoteEntries, sourceOptions, type ImportForm } from './rules';

const form = (over: Partial<ImportForm>): ImportForm => ({ ...initialForm(), ...over });

describe('HTTP links', () => {
  it.each([
    { name: 'a folder link takes its last segment', url: 'https://host/dir/', result: { ok: true, name: 'dir', targetPath: '/inbox/dir' } },
    { name: 'a file link', url: ' http://mirror.test/data/iris.csv?x=1 ', result: { ok: true, name: 'iris.csv', targetPath: '/inbox/iris.csv' } },
    { name: 'a path of "/" only', url: 'https://host/', result: { ok: false, message: '请输入正确的链接' } },
    { name: 'another scheme', url: 'ftp://host/a.bin', result: { ok: false, message: '请输入正确的链接' } },
    { name: 'not a link', url: 'host/a.bin', result: { ok: false, message: '请输入正确的链接' } },
    { name: 'empty', url: '  ', result: { ok: false, message: '请输入 HTTP/HTTPS 链接' } },
    { name: 'a name already there', url: 'https://host/taken.txt', result: { ok: false, message: '已存在同名文件或文件夹' } },
  ])('$name', ({ url, result }) => {
    const built = httpItem(form({ httpURL: url }), '/inbox/', ['taken.txt']);
    expect(built.ok ? { ok: true, name: built.items[0].name, targetPath: built.items[0].targetPath } : built).toEqual(result);
  });

  it('an HTTP item carries neutral values for the other kinds', () => {
    const built = httpItem(form({ httpURL: 'https://host/a.bin' }), '/', []);
    expect(built.ok && built.items[0].options).toMatchObject({
      sourceType: 'http', httpURL: 'https://host/a.bin', netdiskDomain: -1, netdiskScopeType: 'personal', netdiskTeamID: 0,
      s3Endpoint: '', s3PathStyle: true, sshHost: '', sshPort: 22, sshAuthType: 'password', sshPassword: '',
    });
  });
});

describe('S3 and SSH connections and sources', () => {
  it.each([
    { name: 'S3 without a bucket', kind: 's3' as const, f: { s3Endpoint: 'http://127.0.0.1:9000' }, problem: '请填写 S3 Endpoint 和 Bucket' },
    { name: 'S3 key ID without secret', kind: 's3' as const, f: { s3Endpoint: 'e', s3Bucket: 'b', s3AccessKeyID: 'AK' }, problem: 'S3 AK/SK 需要同时填写' },
    { name: 'S3 anonymous', kind: 's3' as const, f: { s3Endpoint: 'e', s3Bucket: 'b' }, problem: null },
    { name: 'SSH port 0', kind: 'ssh' as const, f: { sshHost: 'h', sshUsername: 'root', sshPort: '0', sshPassword: 'p' }, problem: '请填写 SSH 主机、端口和用户名' },
    { name: 'SSH without password', kind: 'ssh' as const, f: { sshHost: 'h', sshUsername: 'root' }, problem: '请输入 SSH 密码' },
    { name: 'SSH key auth without key', kind: 'ssh' as const, f: { sshHost: 'h', sshUsername: 'root', sshAuthType: 'privateKey' as const }, problem: '请选择 SSH 私钥文件' },
    { name: 'SSH ready', kind: 'ssh' as const, f: { sshHost: 'h', sshUsername: 'root', sshPassword: 'p' }, problem: null },
  ])('$name', ({ kind, f, problem }) => {
    expect(connectionProblem(kind, form(f))).toBe(problem);
  });

  const opts = (kind: 's3' | 'ssh', f: ImportForm) => (src: string) => sourceOptions(kind, f, kind === 's3' ? { s3Key: src } : { sshPath: src });

  it('an S3 import with nothing ticked after opening folder/sub/ queues the folder "sub"', () => {
    const f = form({ s3Endpoint: 'e', s3Bucket: 'b', s3Key: 'folder/sub/' });
    const sources = remoteSources('s3', f, []);
    const built = typeof sources === 'string' ? sources : buildItems(sources, '/', [], opts('s3', f));
    expect(built).toMatchObject({ ok: true, items: [{ name: 'sub', targetPath: '/sub/', totalBytes: 0, options: { sourceType: 's3', s3Key: 'folder/sub/' } }] });
  });

  it.each([
    { name: 'SSH at the root with nothing ticked', kind: 'ssh' as const, ticked: [], message: '请输入文件名' },
    { name: 'two remote files named a.txt', kind: 'ssh' as const, ticked: [{ path: '/x/a.txt', size: 1 }, { path: '/y/a.txt', size: 2 }], message: '所选源文件存在同名：a.txt' },
    { name: 'a name already in the target', kind: 's3' as const, ticked: [{ path: '/k/report.pdf', size: 5 }], message: '目标目录已存在同名文件或文件夹：report.pdf' },
  ])('$name is refused', ({ kind, ticked, message }) => {
    const f = form({ sshHost: 'h', sshUsername: 'root', sshPassword: 'p', s3Endpoint: 'e', s3Bucket: 'b' });
    const sources = remoteSources(kind, f, ticked);
    const built = typeof sources === 'string' ? { ok: false, message: sources } : buildItems(sources, '/', ['report.pdf'], opts(kind, f));
    expect(built).toEqual({ ok: false, message });
  });

  it('S3 with no key and nothing ticked names what is missing', () => {
    expect(remoteSources('s3', form({}), [])).toBe('请填写 S3 Object Key 或选择远端对象');
  });
});

describe('saved profiles', () => {
  it('a profile saved with port 0 is stored with port 22; texts are trimmed, secrets kept as typed', () => {
    const saved = profileFromForm('ssh', '', form({ sourceProfileName: ' 生产 ', sshHost: ' 10.0.0.8 ', sshPort: '0', sshUsername: ' root ', sshPassword: ' p ' }));
    expect(saved).toEqual({ id: '', sourceType: 'ssh', name: '生产', sshHost: '10.0.0.8', sshPort: 22, sshUsername: 'root', sshAuthType: 'password', sshPassword: ' p ', sshPrivateKey: '', sshPassphrase: '' });
  });
  it.each([
    { name: 'an empty record', raw: { id: 'a', sourceType: '', name: '' }, want: { sourceType: 's3', s3PathStyle: true, sshPort: 22, sshAuthType: 'password', createdAt: 0 } },
    { name: 'an SSH record', raw: { id: 'b', sourceType: 'ssh', name: 'n', sshPort: 2222, sshAuthType: 'privateKey', s3PathStyle: false }, want: { sourceType: 'ssh', s3PathStyle: false, sshPort: 2222, sshAuthType: 'privateKey' } },
  ])('normalised: $name', ({ raw, want }) => {
    expect(normalizeProfile(raw)).toMatchObject(want);
  });
  it('tells a stored key text from a file path', () => {
    expect([isPemText('-----BEGIN OPENSSH PRIVATE KEY-----\nabc'), isPemText('/home/u/.ssh/id_ed25519')]).toEqual([true, false]);
  });
});

describe('remote browsing', () => {
  it('lists folders first, each group by name with numbers in order', () => {
    const e = (name: string, isDir: boolean) => ({ name, isDir });
    const sorted = sortRemoteEntries([e('b.txt', false), e('z', true), e('a10', true), e('A.txt', false), e('a9', true)]);
    expect(sorted.map((i) => i.name)).toEqual(['a9', 'a10', 'z', 'A.txt', 'b.txt']);
  });

  it.each([
    { path: '', start: '/' },
    { path: '/', start: '/' },
    { path: '/data/sets/', start: '/data/sets/' },
    { path: '/data/sets/train.csv', start: '/data/sets/' },
    { path: '  /data  ', start: '/' },
  ])('starts at the folder of "$path"', ({ path, start }) => {
    expect(browseStart(path)).toBe(start);
  });
});
