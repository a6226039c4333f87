/** The region the environments view shows, and opening a region the user has not opened yet. */
import { useMemo, useState } from 'react';
import { toast } from '../../lib/notify';
import { logFailure } from '../../lib/action';
import { openUserRegion } from '../../shared/openRegion';
import { useSelection } from '../../stores/selection';
import { useSession } from '../../stores/session';
import { chosenRegion, envRegions, type EnvRegion } from './rules';

/** `onChosen` runs when another region is shown (the view goes back to its first page). */
export function useEnvironmentRegion(onChosen: () => void) {
  const profile = useSession((st) => st.user);
  const selectedDomain = useSelection((st) => (st.scopeType === 'personal' ? st.domain : null));
  const [picked, setPicked] = useState<number | null>(null);
  const [askRegion, setAskRegion] = useState<EnvRegion | null>(null);
  const [opening, setOpening] = useState(false);

  const regions = useMemo(() => envRegions(profile), [profile]);
  const region = chosenRegion(regions, picked, selectedDomain, profile?.user?.domain ?? null);
  const domain = region?.opened ? region.domain : null;
  const line = region?.line ?? '';

  const chooseRegion = (value: number) => {
    const next = regions.find((r) => r.domain === value);
    if (!next) return;
    if (!next.opened) {
      setAskRegion(next);
      return;
    }
    setPicked(next.domain);
    onChosen();
    if (next.line !== '') {
      useSelection
        .getState()
        .select({ scopeType: 'personal', teamId: 0, domain: next.domain, line: next.line })
        .catch((err: unknown) => logFailure('environments.selection', err));
    }
  };

  const openRegion = async () => {
    if (!askRegion) return;
    setOpening(true);
    const target = askRegion.domain;
    const opened = await openUserRegion(target, { name: 'environments.open-region', fallback: '开通区域失败，请重试或联系客服', showText: true });
    if (opened !== 'failed') {
      if (opened === 'stale') toast.error('区域已开通，但登录状态已失效，请重新登录后再试');
      else {
        setPicked(target);
        onChosen();
        toast.success('区域已开通');
        const fresh = envRegions(useSession.getState().user).find((r) => r.domain === target);
        if (fresh?.opened && fresh.line !== '') {
          useSelection
            .getState()
            .select({ scopeType: 'personal', teamId: 0, domain: target, line: fresh.line })
            .catch((err: unknown) => logFailure('environments.selection', err));
        }
      }
      setAskRegion(null);
    }
    setOpening(false);
  };

  return { regions, region, domain, line, chooseRegion, askRegion, setAskRegion, opening, openRegion };
}
