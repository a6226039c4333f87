import { useState } from 'react';
import { useNavigate } from 'react-router';
import { toast } from '../../lib/notify';
import { create } from 'zustand';
import { AuthService } from '../../bindings';
import type { DomainServicesVolume } from '../../bindings/types';
import { linesOf } from '../../lib/scope';
import { useRegionLabel } from '../../stores/regions';
import { chooseScope } from '../../stores/selection';
import { ConfirmDialog } from '../../ui';
import { runAction } from '../../lib/action';
import { LOGIN_PATH } from '../routes';
import { useSession } from '../../stores/session';

export interface PendingRegion {
  scopeType: 'personal' | 'course';
  courseId: number;
  domain: number;
}

interface RegionDialogState {
  pending: PendingRegion | null;
  open: boolean;
  ask(pending: PendingRegion): void;
  close(): void;
}

export const useRegionDialog = create<RegionDialogState>()((set) => ({
  pending: null,
  open: false,
  ask: (pending) => set({ pending, open: true }),
  close: () => set({ open: false }),
}));

export function RegionDialog() {
  const { pending, open, close } = useRegionDialog();
  const [running, setRunning] = useState(false);
  const label = useRegionLabel();
  const navigate = useNavigate();

  const confirm = async () => {
    if (!pending || running) return;
    if (pending.scopeType === 'course' && !(pending.courseId > 0)) {
      toast.error('课程信息无效');
      return;
    }
    setRunning(true);
    const opened = await runAction({ name: 'region.open', fallback: '开通区域失败', showText: true }, () =>
      pending.scopeType === 'course'
        ? AuthService.RegisterCourseDomain(pending.courseId, pending.domain)
        : AuthService.RegisterUserDomain(pending.domain),
    );
    if (!opened.ok) {
      setRunning(false);
      return;
    }
    try {
      const ok = await useSession.getState().refresh();
      if (!ok) {
        toast.error('开通成功，请重新登录');
        close();
        void navigate(LOGIN_PATH);
        return;
      }
      const profile = useSession.getState().user;
      const list: DomainServicesVolume[] | null | undefined =
        pending.scopeType === 'course'
          ? profile?.courseSelectors?.find((c) => c.courseId === pending.courseId)?.domainServicesVolume
          : profile?.domainServicesVolume;
      const region = list?.find((r) => r.domain === pending.domain);
      if (!region) {
        toast.error('开通成功，但区域信息刷新失败，请稍后重试');
        close();
        return;
      }
      const best = linesOf(region)[0];
      if (!best) {
        toast.warning('开通成功，但暂无可用线路');
        close();
        return;
      }
      chooseScope({
        scopeType: pending.scopeType,
        teamId: pending.scopeType === 'course' ? pending.courseId : 0,
        domain: pending.domain,
        line: best.value,
      });
      toast.success('区域开通成功');
      close();
    } finally {
      setRunning(false);
    }
  };

  const text = pending ? `确认开通 ${label(pending.domain)} 吗？` : '确认开通该区域吗？';
  return (
    <ConfirmDialog
      open={open}
      onClose={close}
      busy={running}
      title="开通区域"
      description={text}
      confirmText={running ? '开通中...' : '确认开通'}
      onConfirm={() => void confirm()}
    />
  );
}
