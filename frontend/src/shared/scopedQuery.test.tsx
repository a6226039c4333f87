// @vitest-environment jsdom
import { QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FsService } from '../bindings';
import { httpTransport, setTransport } from '../runtime/transport';
import type { ScopeType } from '../lib/scope';
import { useSelection } from '../stores/selection';
import { queryClient } from '../lib/query';
import { useScopedQuery } from './scopedQuery';

type Sent = { url: string; body: { callId?: string; methodId?: number; args?: unknown[] } };

/** The runtime endpoint: calls stay pending until answered; cancels are recorded. */
function pendingRuntime() {
  const sent: Sent[] = [];
  vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
    sent.push({ url, body: JSON.parse(String(init.body)) });
    if (url !== '/__runtime/call') return Promise.resolve(new Response('{}'));
    return new Promise<Response>((_, reject) =>
      init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))),
    );
  });
  return {
    calls: () => sent.filter((s) => s.url === '/__runtime/call'),
    cancels: () => sent.filter((s) => s.url === '/__runtime/cancel').map((s) => s.body.callId),
  };
}

const wrapper = ({ children }: { children: ReactNode }) => (
  <QueryClientProvider client={queryClient}>{children}</QueryClientProvider>
);

const useListing = () =>
  useScopedQuery(['files', 'list', '/data'], (scope, options) =>
    FsService.ListFiles.withOptions(options, scope.domain ?? 0, scope.line, '/data', scope.scopeType, scope.teamId ?? 0),
  );

const select = (scopeType: ScopeType, teamId: number | null, domain: number | null, line: string) =>
  useSelection.setState({ scopeType, teamId, domain, line, hasSelection: true, status: 'ready' });

describe('scoped server reads', () => {
  beforeEach(() => {
    setTransport(httpTransport);
    queryClient.clear();
  });
  afterEach(() => {
    cleanup();
    queryClient.clear();
    vi.unstubAllGlobals();
  });

  it('an aborted query cancels its bound call in the back end', async () => {
    const runtime = pendingRuntime();
    select('personal', null, 3, 'https://line-a');
    renderHook(useListing, { wrapper });
    await waitFor(() => expect(runtime.calls()).toHaveLength(1));
    expect(runtime.calls()[0].body.args).toEqual([3, 'https://line-a', '/data', 'personal', 0]);

    await act(() => queryClient.cancelQueries());
    await waitFor(() => expect(runtime.cancels()).toEqual([runtime.calls()[0].body.callId]));
  });

  it('a scope change reads in the new scope and cancels the read of the old one', async () => {
    const runtime = pendingRuntime();
    select('team', 12, 3, 'https://line-a');
    const { result } = renderHook(useListing, { wrapper });
    await waitFor(() => expect(runtime.calls()).toHaveLength(1));

    act(() => select('team', 12, 5, 'https://line-b'));
    await waitFor(() => expect(runtime.calls()).toHaveLength(2));
    expect(runtime.calls()[1].body.args).toEqual([5, 'https://line-b', '/data', 'team', 12]);
    await waitFor(() => expect(runtime.cancels()).toEqual([runtime.calls()[0].body.callId]));
    expect(result.current.isFetching).toBe(true);
  });

  it('waits for a region before reading anything', async () => {
    const runtime = pendingRuntime();
    select('personal', null, null, '');
    const { result } = renderHook(useListing, { wrapper });
    await act(() => Promise.resolve());
    expect(result.current.fetchStatus).toBe('idle');
    act(() => select('personal', null, 2, 'https://l'));
    await waitFor(() => expect(runtime.calls()).toHaveLength(1));
  });
});
