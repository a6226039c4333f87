// @vitest-environment jsdom
import { cleanup, configure, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderApp } from '../../../testing/renderApp';

// The first render loads the view's chunk, which takes a while on a busy machine.
configure({ asyncUtilTimeout: 8000 });

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

async function openImport(entry: string) {
  const trigger = await screen.findByRole('button', { name: '导入' });
  trigger.focus();
  fireEvent.keyDown(trigger, { key: 'Enter' });
  fireEvent.click(await screen.findByRole('menuitem', { name: entry }));
}

describe('the import dialog over the fake back end', () => {
  it('an HTTP link is queued as one import into the current folder', async () => {
    const { backend } = renderApp('/files', { 'transfer.TransferService.QueueImports': () => [] });
    await openImport('HTTP 链接');
    const dialog = await screen.findByRole('dialog', { name: '从 HTTP 导入' });
    fireEvent.change(within(dialog).getByRole('textbox', { name: 'HTTP/HTTPS 链接' }), { target: { value: 'https://mirror.test/sets/iris.csv' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '开始导入' }));
    await screen.findByText('已加入导入队列（1项）');
    const args = backend.calls.find(([n]) => n === 'transfer.TransferService.QueueImports')?.[1];
    expect(args?.slice(0, 2)).toEqual([0, 'https://line-0']);
    expect(args?.[2]).toMatchObject([{ name: 'iris.csv', targetPath: '/iris.csv', totalBytes: 0, options: { sourceType: 'http', httpURL: 'https://mirror.test/sets/iris.csv' } }]);
    expect(args?.slice(3)).toEqual(['personal', 0]);
  });

  it('an S3 key ID without its secret is refused at "下一步"; a saved profile fills the form', async () => {
    const { backend } = renderApp('/files', {
      'setting.SettingService.ListImportSourceProfiles': () => [{ id: 'p1', sourceType: 's3', name: '归档桶', s3Endpoint: 'http://127.0.0.1:9000', s3Bucket: 'archive' }],
    });
    await openImport('S3 对象存储');
    const dialog = await screen.findByRole('dialog', { name: '从 S3 导入' });
    fireEvent.change(within(dialog).getByRole('textbox', { name: 'Endpoint' }), { target: { value: 'http://127.0.0.1:9000' } });
    fireEvent.change(within(dialog).getByRole('textbox', { name: 'Bucket' }), { target: { value: 'b' } });
    fireEvent.change(within(dialog).getByRole('textbox', { name: 'Access Key ID' }), { target: { value: 'AK' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '下一步' }));
    await screen.findByText('S3 AK/SK 需要同时填写');
    expect(backend.names()).not.toContain('fs.FsService.BrowseImportSource');
    await within(dialog).findByRole('option', { name: '归档桶' });
    fireEvent.change(within(dialog).getByRole('combobox', { name: '已保存配置' }), { target: { value: 'p1' } });
    await waitFor(() => expect((within(dialog).getByRole('textbox', { name: 'Bucket' }) as HTMLInputElement).value).toBe('archive'));
    expect((within(dialog).getByRole('textbox', { name: 'Access Key ID' }) as HTMLInputElement).value).toBe('');
  });
});
