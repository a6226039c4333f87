import { Dialog } from 'radix-ui';
import { useState } from 'react';
import { useNavigate } from 'react-router';
import { toast } from 'sonner';
import { create } from 'zustand';
import { AuthService } from '../bindings';
import type { DomainServicesVolume } from '../bindings/types';
import { failureMessageOrText } from '../lib/failure';
import { linesOf } from '../lib/scope';
import { useRegionLabel } from '../stores/regions';
import { useSelection } from '../stores/selection';
import { useSession } from '../stores/session';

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
    try {
      if (pending.scopeType === 'course') await AuthService.RegisterCourseDomain(pending.courseId, pending.domain);
      else await AuthService.RegisterUserDomain(pending.domain);
    } catch (err) {
      toast.error(failureMessageOrText(err, '开通区域失败'));
      setRunning(false);
      return;
    }
    try {
      const ok = await useSession.getState().refresh();
      if (!ok) {
        toast.error('开通成功，请重新登录');
        close();
        navigate('/login');
        return;
      }
      const profile = useSession.getState().user;
      const list: DomainServicesVolume[] | null | undefined =
        pending.scopeType === 'course'
          ? profile?.courseSelectors?.find((c) => c.courseId === pending.courseId)?.domainServicesVolume
          : profile?.domainServicesVolume;
      const opened = list?.find((r) => r.domain === pending.domain);
      if (!opened) {
        toast.error('开通成功，但区域信息刷新失败，请稍后重试');
        close();
        return;
      }
      const best = linesOf(opened)[0];
      if (!best) {
        toast.warning('开通成功，但暂无可用线路');
        close();
        return;
      }
      void useSelection.getState().select({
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
    <Dialog.Root open={open} onOpenChange={(next) => !next && !running && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content
          className="dialog dialog-small"
          data-testid="region-dialog"
          onEscapeKeyDown={(e) => running && e.preventDefault()}
          onInteractOutside={(e) => running && e.preventDefault()}
        >
          <Dialog.Title className="dialog-title">开通区域</Dialog.Title>
          <Dialog.Description className="dialog-text">{text}</Dialog.Description>
          <div className="dialog-actions">
            <button type="button" className="button" disabled={running} onClick={close}>
              取消
            </button>
            <button type="button" className="button button-primary" disabled={running} onClick={confirm}>
              {running ? '开通中...' : '确认开通'}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
