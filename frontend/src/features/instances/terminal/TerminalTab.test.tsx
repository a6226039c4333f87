// @vitest-environment jsdom
import { cleanup, render, screen } from '@testing-library/react';
import { Toaster } from 'sonner';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { openTerminalLink } from './TerminalTab';

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('links in terminal output', () => {
  it.each([
    { name: 'the shell opens it', url: 'https://example.test/a', status: 200, opened: true },
    { name: 'the shell refuses it', url: 'https://example.test/a', status: 500, opened: false },
    { name: 'not a web link', url: 'file:///etc/passwd', status: 200, opened: false },
  ])('$name', async ({ url, status, opened }) => {
    const fetch = vi.fn(async () => new Response('{}', { status }));
    vi.stubGlobal('fetch', fetch);
    render(<Toaster />);
    expect(await openTerminalLink(url)).toBe(opened);
    if (opened) {
      expect(screen.queryByText('无法打开链接')).toBeNull();
    } else {
      await screen.findByText('无法打开链接');
    }
    // Only web links ever reach the shell.
    expect(fetch).toHaveBeenCalledTimes(url.startsWith('https:') ? 1 : 0);
  });
});
