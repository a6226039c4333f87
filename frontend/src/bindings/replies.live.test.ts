// The decoders against the replies the client really passes on from the
// stand-in service (seeded demo account), not against shapes written here.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { DEMO_LOGIN, liveBinaries, startLiveBackend, type LiveBackend } from '../testing/liveBackend';
import { AuthService, WalletService } from './index';

const bins = liveBinaries();

describe.runIf(bins !== null)('replies of the real client', () => {
  let backend: LiveBackend;
  beforeAll(async () => {
    backend = await startLiveBackend(bins!);
    expect(await AuthService.Login(DEMO_LOGIN.mobile, DEMO_LOGIN.password)).toBe(true);
  }, 60_000);
  afterAll(() => backend?.stop(), 30_000);

  it('the profile decodes with the demo user, its regions, team and course', async () => {
    const profile = await AuthService.GetUserInfo();
    expect(profile.user).toMatchObject({ id: 10001, name: '演示用户', mobile: '13800000000', domain: 0 });
    expect(profile.domainServicesVolume?.map((r) => r.domain)).toEqual([0, 2]);
    expect(profile.registerableDomains).toEqual([3]);
    const line = profile.domainServicesVolume?.[0].services?.['9']?.accessableServices?.[0];
    expect(line).toMatchObject({ label: '默认线路', weight: 10 });
    expect(profile.teamSelectors?.map((t) => t.name)).toContain('视觉组');
    expect(profile.courseSelectors?.map((c) => c.name)).toContain('深度学习实践');
  });

  it('the account decodes to the balance, the bonus credit and the hourly cost', async () => {
    await expect(WalletService.GetAccount()).resolves.toEqual({
      balanceCent: 12345,
      bonusMoneyCent: 500,
      rentingHourlyCostCent: 230,
    });
  });

  it('the model-token account decodes to what is left of its budget', async () => {
    await expect(WalletService.GetLlmAccount()).resolves.toBe(87.5);
  });
});
