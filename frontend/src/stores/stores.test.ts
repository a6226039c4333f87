import { beforeEach, describe, expect, it, vi } from 'vitest';
import { queryClient } from '../lib/query';
import { decodeTransferTask } from '../bindings/types';
import { fakeBackend } from '../testing/fakeBackend';
import { useSelection } from './selection';
import { useSession } from './session';
import { topTasks } from '../lib/transfers';
import { useTransfers } from './transfers';
import { walletStore } from './wallet';
import { codedCallError } from '../runtime/transport';

vi.mock('sonner', () => ({ toast: { error: vi.fn(), success: vi.fn() } }));

const resetStores = () => {
  useSession.setState({ user: null, hasSession: false, status: 'loading' });
  useSelection.setState({ scopeType: 'personal', teamId: null, domain: null, line: '', hasSelection: false, status: 'idle' });
  useTransfers.getState().reset();
  walletStore.getState().reset();
};

const withTasks = () => useTransfers.getState().apply([{ ...decodeTransferTask({ id: 1, kind: 'download', status: 'running' }) }]);
const withWallet = () => walletStore.setState({ balanceCent: 100, status: 'ready' });

describe('session state', () => {
  beforeEach(resetStores);

  it('initialise reads whether a session is stored and is ready even when that fails', async () => {
    fakeBackend({ 'auth.AuthService.HasSession': () => Promise.reject(new Error('down')) });
    await useSession.getState().initialise();
    expect(useSession.getState()).toMatchObject({ hasSession: false, status: 'ready' });
  });

  it('initialise called again while pending asks once; after it is ready it asks no more', async () => {
    let asked = 0;
    let answer!: (has: boolean) => void;
    fakeBackend({
      'auth.AuthService.HasSession': () => {
        asked += 1;
        return new Promise<boolean>((resolve) => (answer = resolve));
      },
    });
    const first = useSession.getState().initialise();
    const second = useSession.getState().initialise();
    await vi.waitFor(() => expect(asked).toBe(1));
    answer(true);
    await Promise.all([first, second]);
    expect(useSession.getState()).toMatchObject({ hasSession: true, status: 'ready' });
    await useSession.getState().initialise();
    expect(asked).toBe(1);
  });

  it('a refresh with a user sets it; one without a user clears it and fails', async () => {
    let withUser = true;
    fakeBackend({ 'auth.AuthService.GetUserInfo': () => (withUser ? { user: { id: 3 } } : {}) });
    await expect(useSession.getState().refresh()).resolves.toBe(true);
    expect(useSession.getState()).toMatchObject({ hasSession: true, user: { user: { id: 3 } } });
    withUser = false;
    await expect(useSession.getState().refresh()).resolves.toBe(false);
    expect(useSession.getState()).toMatchObject({ user: null, hasSession: true });
  });

  it('a failed refresh clears the transfer lists, the wallet summary, the user and the session', async () => {
    fakeBackend({ 'auth.AuthService.GetUserInfo': () => Promise.reject(codedCallError(1002, '未登录，请重新登录')) });
    useSession.setState({ user: { user: { id: 1 } }, hasSession: true });
    withTasks();
    withWallet();
    await expect(useSession.getState().refresh()).resolves.toBe(false);
    expect(useSession.getState()).toMatchObject({ user: null, hasSession: false });
    expect(topTasks(useTransfers.getState(), 'download')).toEqual([]);
    expect(walletStore.getState().balanceCent).toBeNull();
  });

  it('logout ends the session even when the back end fails, and a profile reply still pending does not bring the user back', async () => {
    let release!: (v: unknown) => void;
    fakeBackend({
      'auth.AuthService.GetUserInfo': () => new Promise((r) => (release = r)),
      'auth.AuthService.Logout': () => Promise.reject(codedCallError(1006, '退出失败，请稍后再试')),
    });
    useSession.setState({ hasSession: true });
    withTasks();
    const refresh = useSession.getState().refresh();
    await useSession.getState().logout();
    release({ user: { id: 9 } });
    await refresh;
    expect(useSession.getState()).toMatchObject({ user: null, hasSession: false });
    expect(topTasks(useTransfers.getState(), 'download')).toEqual([]);
  });

  it('logout drops every cached server read', async () => {
    fakeBackend({ 'auth.AuthService.Logout': () => null });
    queryClient.setQueryData(['scope', 'personal', 0, 3, 'https://l', 'files', '/'], { items: [] });
    await useSession.getState().logout();
    expect(queryClient.getQueryCache().getAll()).toEqual([]);
  });

  it('set session after a login clears the lists and the wallet', () => {
    withTasks();
    withWallet();
    useSession.getState().setSession(true);
    expect(useSession.getState().hasSession).toBe(true);
    expect(topTasks(useTransfers.getState(), 'download')).toEqual([]);
    expect(walletStore.getState()).toMatchObject({ balanceCent: null, status: 'loading' });
  });
});

describe('selection state', () => {
  beforeEach(resetStores);

  it('is read once and normalised', async () => {
    const backend = fakeBackend({
      'setting.SettingService.GetSelection': () => ({ scopeType: 'team', teamId: 0, domain: 2, line: 'l', hasSelection: true }),
    });
    await useSelection.getState().load();
    await useSelection.getState().load();
    expect(backend.names()).toEqual(['setting.SettingService.GetSelection']);
    expect(useSelection.getState()).toMatchObject({ scopeType: 'team', teamId: null, domain: 2, status: 'ready' });
  });

  it('a choice is set at once, then stored; a failed store keeps the choice shown', async () => {
    let fail!: (e: Error) => void;
    const backend = fakeBackend({ 'setting.SettingService.SetSelection': () => new Promise((_, rej) => (fail = rej)) });
    const storing = useSelection.getState().select({ scopeType: 'team', teamId: 12, domain: 5, line: 'https://l' });
    expect(useSelection.getState()).toMatchObject({ scopeType: 'team', teamId: 12, domain: 5, line: 'https://l', hasSelection: true });
    expect(backend.calls).toEqual([['setting.SettingService.SetSelection', ['team', 12, 5, 'https://l']]]);
    fail(new Error('write failed'));
    await expect(storing).rejects.toThrow('write failed');
    expect(useSelection.getState().teamId).toBe(12);
  });
});

describe('transfer lists', () => {
  beforeEach(resetStores);

  it('a failed load leaves the list and marks it ready; a list that arrives as null is empty', async () => {
    let fail = false;
    fakeBackend({
      'transfer.TransferService.ListDownloadTasks': () => (fail ? Promise.reject(new Error('x')) : [{ id: 4, kind: 'download' }]),
      'transfer.TransferService.ListUploadTasks': () => null,
    });
    await useTransfers.getState().load('download');
    fail = true;
    await useTransfers.getState().load('download');
    await useTransfers.getState().load('upload');
    expect(useTransfers.getState().download.status).toBe('ready');
    expect(topTasks(useTransfers.getState(), 'download')).toMatchObject([{ id: 4 }]);
    expect(useTransfers.getState().upload.status).toBe('ready');
    expect(topTasks(useTransfers.getState(), 'upload')).toEqual([]);
  });
});
