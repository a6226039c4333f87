import { describe, expect, it, vi } from 'vitest';

const loaded = vi.hoisted(() => ({ body: false }));
vi.mock('../features/files/FilesBody', () => {
  loaded.body = true;
  return { default: () => null };
});

describe('the first view loads side by side', () => {
  it("loading the files route loads the files view's body too, not only once the view renders", async () => {
    const { appRoutes } = await import('./routes');
    await appRoutes.find((r) => r.path === '/files')!.load();
    expect(loaded.body).toBe(true);
  });
});
