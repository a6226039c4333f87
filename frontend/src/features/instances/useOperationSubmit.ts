/** Confirming an operation: the options sent, a storage move asked for in between, and the lists and balance refreshed after. */
import { useQueryClient } from '@tanstack/react-query';
import { toast } from '../../lib/notify';
import { logFailure } from '../../lib/action';
import { analytics } from '../../shared/services';
import { InstanceService } from '../../bindings';
import { walletStore } from '../../stores/wallet';
import { failureServerCode, OPERATION_TITLES, operationFailureText, paysNow, usesOperate } from './operations';
import { num, obj, text, type InstanceRecord, type Json } from './record';
import { instanceKeys } from './keys';
import type { OperationForm } from './useOperationForm';

export function useOperationSubmit(form: OperationForm, record: InstanceRecord, onClose: () => void) {
  const queryClient = useQueryClient();
  const { action, setAction, setBusy, setFailure, kept, setKept, name, savingAction, releaseAfterSave, chosenVolume, chosenImage, qty, paymentType, autoSwitch, command, envs, ports, mounts, vnc, tmux, price } = form;

  const submit = async () => {
    setBusy(true);
    setFailure('');
    if (action === 'release') analytics.event('release_node', { id: record.id });
    else analytics.event('instance_operation', { action, id: record.id });
    try {
      if (usesOperate(action)) {
        await InstanceService.Operate(record.id, action, name.trim());
      } else {
        const options: Json = kept
          ? { ...kept, action }
          : {
              action,
              subject: savingAction ? name.trim() : '',
              releaseAfterSave: savingAction && !record.packaged && releaseAfterSave,
              volumeID: action === 'save-team' ? chosenVolume : '',
              imageID: action === 'switch-image' ? (chosenImage?.id ?? 0) : 0,
              snapshotID: action === 'switch-image' ? (chosenImage?.snapshotId ?? 0) : 0,
              hardwareQty: action === 'resume' ? qty : 0,
              paymentType: action === 'resume' ? paymentType : 0,
              autoSwitch: (action === 'resume' && paymentType !== 0) || action === 'renew-package' || action === 'switch-billing' ? autoSwitch : false,
              command: action === 'resume' ? command : '',
              envs: action === 'resume' ? envs : '',
              ports: (action === 'resume' || action === 'switch-image') && ports.ok ? ports.value : [],
              mounts: action === 'resume' && mounts.ok ? mounts.value : [],
              vncSupport: action === 'resume' || action === 'switch-image' ? vnc : false,
              tmuxSupport: action === 'switch-image' ? tmux : false,
              expectedPriceCent: paysNow(action, paymentType) ? price : 0,
            };
        const result = obj(await InstanceService.ExecuteOperation(record.id, options));
        if (action !== 'sync-storage' && result.migrationRequired === true) {
          setKept(options);
          setAction('sync-storage');
          setBusy(false);
          return;
        }
        if (action === 'sync-storage' && !num(obj(result.node).id) && !text(result.syncTaskID)) {
          throw new Error('快照迁移响应异常，请刷新后重试');
        }
      }
      toast.success(
        action === 'pause'
          ? '已提交暂停请求，请等待临时快照创建完成'
          : action === 'sync-storage'
            ? '已提交快照迁移请求，请在实例详情查看进度'
            : `${OPERATION_TITLES[action]}请求已完成`,
      );
      void queryClient.invalidateQueries({ predicate: instanceKeys.listsAndDetails });
      // An operation may have paid or stopped a charge: the side bar's balance must not stay behind.
      void walletStore.getState().refresh(true);
      onClose();
    } catch (err) {
      logFailure(`instances.${action}`, err);
      setFailure(err instanceof Error && err.message === '快照迁移响应异常，请刷新后重试' ? err.message : operationFailureText(action, err));
      if (failureServerCode(err) === 219) void queryClient.invalidateQueries({ predicate: instanceKeys.lists });
      setBusy(false);
    }
  };

  return { submit };
}
