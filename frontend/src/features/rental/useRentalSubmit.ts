/** Ordering from the rental page: the checks in front of it, opening the pool's region, the risk notices in turn, the payment details of a package, and the order sent. */
import { useState } from 'react';
import { useNavigate } from 'react-router';
import { toast } from '../../lib/notify';
import { reportFailure } from '../../lib/action';
import { openUserRegion } from '../../shared/openRegion';
import { analytics } from '../../shared/services';
import { readLocal, writeLocal } from '../../lib/storage';
import { useSession } from '../../stores/session';
import { walletStore } from '../../stores/wallet';
import { rentInstance } from './api';
import {
  checkPorts,
  envText,
  isAvailable,
  MODES,
  pickHost,
  rentalFailureText,
  SCOPES,
  unitText,
  warningsFor,
  type RentalWarning,
  WARNING_KEYS,
} from './rules';
import type { RentalForm } from './useRentalForm';

const nowMs = () => Date.now();

export function useRentalSubmit(form: RentalForm) {
  const navigate = useNavigate();
  const { scope, quantity, mode, image, config, licenceAccepted, pools, account, chosenPool, required, price, defaultPorts, openedRegions } = form;
  const [payDetails, setPayDetails] = useState(false);
  const [autoSwitch, setAutoSwitch] = useState(false);
  const [warnings, setWarnings] = useState<RentalWarning[]>([]);
  const warning = warnings[0] ?? null;
  const [dontShow, setDontShow] = useState(false);
  const [openRegion, setOpenRegion] = useState(false);
  const [submitting, setSubmitting] = useState(false);

  /** Step 1 of ordering: what must hold before anything is asked or sent. */
  const validate = (): string | null => {
    if (!image) return '请选择镜像';
    if (!chosenPool || !isAvailable(chosenPool)) return '当前资源暂时无可用库存';
    if (required > quantity) return `当前环境要求配置不低于 ${required}${unitText(chosenPool)}`;
    if (image.licence && !licenceAccepted) return '请先确认镜像 License';
    const ports = checkPorts(config.ports, defaultPorts);
    if (ports) return ports;
    if (!config.command.startsWith('#!/bin/bash\n')) return '入口命令请以 #!/bin/bash 为首行';
    if (!pickHost(chosenPool.hosts, quantity, image.id)) return `当前无可用主机满足 ${quantity}${unitText(chosenPool)} 申请`;
    if (!price || price.expectedCent <= 0) return '请先确认费用后再支付';
    return null;
  };

  const order = () => {
    if (submitting) return;
    const problem = validate();
    if (problem) {
      toast.error(problem);
      return;
    }
    if (!openedRegions.includes(chosenPool!.domain)) {
      setOpenRegion(true);
      return;
    }
    continueOrder();
  };

  const continueOrder = () => {
    const pool = chosenPool!;
    if (mode !== 'hourly') {
      if (!pool.packages[mode]) {
        toast.error('当前型号暂不支持该包时计费方式，请切换为按时计费');
        return;
      }
      setAutoSwitch(false);
      setPayDetails(true);
      return;
    }
    const ws = warningsFor(pool, (key) => readLocal(key) !== null);
    if (ws.length > 0) {
      setDontShow(false);
      setWarnings(ws);
      return;
    }
    void submit(false);
  };

  const confirmOpenRegion = async () => {
    const pool = chosenPool;
    if (!pool) return;
    setSubmitting(true);
    const opening = await openUserRegion(pool.domain, { name: 'rental.open-region', fallback: '开通区域失败，请重试或联系客服', showText: true });
    setSubmitting(false);
    if (opening === 'failed') return;
    setOpenRegion(false);
    if (opening === 'stale') {
      toast.error('区域已开通，但登录状态已失效，请重新登录后再试');
      return;
    }
    const opened = (useSession.getState().user?.domainServicesVolume ?? []).some((v) => v.domain === pool.domain);
    if (!opened) {
      toast.error('暂未获取到已开通区域，请稍后重新确认');
      return;
    }
    continueOrder();
  };

  // Each warning in turn; the order goes out after the last one.
  const acknowledge = () => {
    if (!warning) return;
    if (dontShow) writeLocal(WARNING_KEYS[warning], String(nowMs()));
    const rest = warnings.slice(1);
    setDontShow(false);
    setWarnings(rest);
    if (rest.length === 0) void submit(false);
  };

  const submit = async (switchToHourly: boolean) => {
    const pool = chosenPool;
    // Only the price the page showed is ever paid; without one nothing is sent.
    if (!pool || !image || !price || price.expectedCent <= 0 || submitting) return;
    setSubmitting(true);
    analytics.event('create_node', { hardware_qty: quantity, machine_category: SCOPES[scope].category, resource_pool_id: pool.id });
    try {
      await rentInstance({
        resourcePoolID: pool.id,
        category: SCOPES[scope].category,
        quantity,
        imageID: image.kind === 'image' ? image.id : 0,
        snapshotID: image.kind === 'env' ? image.id : 0,
        paymentType: MODES[mode].paymentType,
        expectedPriceCent: price.expectedCent,
        autoSwitch: switchToHourly,
        command: config.command,
        envs: envText(config.envs),
        ports: config.ports.map((p) => ({ protocol: p.protocol === 'http' ? 2 : 1, srcPort: Number(p.port) })),
        mounts: pool.flags.thirdParty
          ? []
          : image.kind === 'env' && image.mounts.length > 0
            ? image.mounts
            : [{ source: '/', dest: '/mnt', readOnly: false }],
        vncSupport: config.vnc,
        tmuxSupport: config.tmux,
      });
      setPayDetails(false);
      toast.success('恭喜您，租用成功！');
      void walletStore.getState().refresh(true);
      void account.refetch();
      void navigate('/instances');
    } catch (err) {
      const failure = reportFailure(
        { name: 'rental.rent', fallback: '租用失败', showText: true, codeText: (code) => rentalFailureText(code, mode !== 'hourly') },
        err,
      );
      if (failure.kind === 'coded' && (failure.code === 200053 || failure.code === 53)) void pools.refetch();
    } finally {
      setSubmitting(false);
    }
  };

  return {
    payDetails,
    setPayDetails,
    autoSwitch,
    setAutoSwitch,
    warning,
    dontShow,
    setDontShow,
    openRegion,
    setOpenRegion,
    submitting,
    order,
    confirmOpenRegion,
    acknowledge,
    submit,
  };
}

export type RentalSubmit = ReturnType<typeof useRentalSubmit>;
