/** Process-wide front-end objects the views share: analytics and the update flow. */
import { toast } from '../lib/notify';
import { UpdateService } from '../bindings';
import { buildSettings } from '../config';
import { Analytics } from '../lib/analytics';
import { initialUpdateState, UpdateFlow, type UpdateState } from '../lib/updateFlow';
import { openInSystemBrowser } from '../runtime/shell';
import { createStore } from 'zustand/vanilla';

export const analytics = new Analytics({
  host: buildSettings.analyticsHost,
  siteId: buildSettings.analyticsSiteId,
  scriptId: buildSettings.analyticsScriptId,
});

export const UPDATE_TOAST_ID = 'zentora-update-ready';

export const updateStore = createStore<UpdateState>()(() => ({ ...initialUpdateState }));

export const updateFlow = new UpdateFlow(
  {
    check: (manual) => (manual ? UpdateService.CheckForUpdatesManual() : UpdateService.CheckForUpdates()),
    download: (url, checksum) => UpdateService.DownloadUpdate(url, checksum),
    install: (filePath) => UpdateService.InstallDownloadedUpdate(filePath),
    notifySuccess: (message) => toast.success(message),
    notifyError: (message) => toast.error(message),
    showReadyToast: (version, handlers) => {
      toast.success('新版本准备就绪', {
        id: UPDATE_TOAST_ID,
        description: `v${version} 已下载`,
        duration: Number.POSITIVE_INFINITY,
        closeButton: true,
        action: { label: '立即重启', onClick: () => handlers.onInstall() },
        onDismiss: () => handlers.onClose(),
      });
    },
    dismissReadyToast: () => toast.dismiss(UPDATE_TOAST_ID),
    openUrl: openInSystemBrowser,
  },
  () => updateStore.getState(),
  (patch) => updateStore.setState(patch),
);
