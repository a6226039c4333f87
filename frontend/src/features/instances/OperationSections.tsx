/** The operation dialog's larger sections: resuming with its quantity, billing and configuration, and switching the image. */
import { openConsolePage } from '../../shared/console';
import { CONSOLE_PAGES } from '../../lib/webconsole';
import { openInSystemBrowser } from '../../runtime/shell';
import { Button, Checkbox, Field } from '../../ui';
import { packageLabel, quantityHint } from './operations';
import { isWebLink, num, obj } from './record';
import { IMAGE_SOURCES, money, type OperationForm } from './useOperationForm';
import s from './instances.module.css';

export function ResumeSection({ form }: { form: OperationForm }) {
  const { record, machine, quantityError, rule, qty, setQuantity, paymentType, setPaymentType, packages, chosenPackage, price, balance, autoSwitch, setAutoSwitch, imagePorts, vnc, setVnc, commandError, command, setCommand, envs, setEnvs, mountError, mountText, setMountText, portError, portText, setPortText } = form;
  if (!machine) return null;
  return (
    <>
      <Field label="租赁数量" error={quantityError}>
        <input type="number" min={rule.step} max={rule.max} step={rule.step} value={qty} onChange={(e) => setQuantity(Number(e.target.value))} />
      </Field>
      <p className={s.sub}>{quantityHint(rule)}</p>
      <Field label="计费方式">
        <select value={paymentType} onChange={(e) => setPaymentType(Number(e.target.value))}>
          <option value={0}>按时计费</option>
          {packages.map((p) => (
            <option key={p.id} value={p.paymentType}>
              {packageLabel(p.paymentType)}
            </option>
          ))}
        </select>
      </Field>
      <p>
        {`${chosenPackage ? '套餐费用' : '每小时费用'} ${money(price)} · 账户余额 ${money(balance)}`}
      </p>
      {chosenPackage && <Checkbox label="到期后自动转按时计费" checked={autoSwitch} onChange={setAutoSwitch} />}
      <p className={s.sub}>{`将使用实例${record.displayID} 的临时快照恢复。`}</p>
      {obj(machine.attributes).isXEnabled === true && imagePorts.some((p) => p.protocol === 3) && (
        <Checkbox label="开启 VNC" checked={vnc} onChange={setVnc} />
      )}
      <details>
        <summary>高级配置</summary>
        <Field label="入口命令" error={commandError}>
          <textarea rows={3} value={command} onChange={(e) => setCommand(e.target.value)} />
        </Field>
        <Field label="环境变量（以分号分隔）">
          <input value={envs} onChange={(e) => setEnvs(e.target.value)} />
        </Field>
        <Field label="挂载配置（源路径:目标路径:ro|rw）" error={mountError}>
          <textarea rows={2} value={mountText} onChange={(e) => setMountText(e.target.value)} />
        </Field>
        <Field label="自定义端口（1 为 SSH，2 为 HTTP）" error={portError}>
          <textarea rows={2} value={portText} onChange={(e) => setPortText(e.target.value)} />
        </Field>
      </details>
    </>
  );
}

export function ImageSection({ form }: { form: OperationForm }) {
  const { n, source, setSource, setImagePage, setChosenImage, setImageKeywords, imageDraft, setImageDraft, imageError, images, data, chosenImage, licenseAccepted, setLicenseAccepted, imagePage, vnc, setVnc, tmux, setTmux, portError, portText, setPortText } = form;
  return (
    <>
      <Field label="镜像来源">
        <select
          value={source}
          onChange={(e) => {
            setSource(e.target.value);
            setImagePage(1);
            setChosenImage(null);
          }}
        >
          {IMAGE_SOURCES.map((o) => (
            <option key={o.mode} value={o.mode}>
              {o.label}
            </option>
          ))}
        </select>
      </Field>
      <form
        className={s.search}
        onSubmit={(e) => {
          e.preventDefault();
          setImageKeywords(imageDraft.trim());
          setImagePage(1);
        }}
      >
        <input className={s.input} aria-label="搜索镜像或环境" placeholder="搜索镜像或环境" value={imageDraft} onChange={(e) => setImageDraft(e.target.value)} />
        <Button type="submit">搜索</Button>
      </form>
      {imageError && <p role="alert">{imageError}</p>}
      {data.data && !imageError && images.length === 0 && <p>暂无可用镜像或环境</p>}
      <div role="radiogroup" aria-label="镜像或环境" className={s.imageList}>
        {images.map((img) => (
          <label key={`${img.id}-${img.snapshotId}`} className={s.imageItem} title={img.usable ? undefined : '该环境状态或基础镜像与当前主机不匹配，无法使用'}>
            <input
              aria-label={img.name}
              type="radio"
              name="image"
              disabled={!img.usable}
              checked={chosenImage?.id === img.id && chosenImage.snapshotId === img.snapshotId}
              onChange={() => {
                setChosenImage(img);
                setLicenseAccepted(false);
              }}
            />
            <span>
              <strong>{img.name}</strong>
              <span className={s.sub}> {img.description}</span>
            </span>
          </label>
        ))}
      </div>
      <div className={s.rowActions}>
        <Button disabled={imagePage <= 1} onClick={() => setImagePage(imagePage - 1)}>
          上一页
        </Button>
        <Button disabled={images.length < 12} onClick={() => setImagePage(imagePage + 1)}>
          下一页
        </Button>
      </div>
      {chosenImage && <p>{`已选择：${chosenImage.name}`}</p>}
      {chosenImage?.needsLicense && (
        <div className={s.licence}>
          <Checkbox label="我已阅读并同意所选镜像的许可协议" checked={licenseAccepted} onChange={setLicenseAccepted} />
          <Button variant="link" onClick={() => void openConsolePage(CONSOLE_PAGES.modelLicenses)}>
            查看镜像 License 说明
          </Button>
          {isWebLink(chosenImage.licenseURL) && (
            <Button variant="link" onClick={() => openInSystemBrowser(chosenImage.licenseURL)}>
              查看许可协议
            </Button>
          )}
        </div>
      )}
      <Checkbox label="开启 VNC" checked={vnc} onChange={setVnc} />
      <Checkbox label="开启 tmux" checked={tmux} onChange={setTmux} />
      <Field label="自定义端口（协议:端口）" error={portError}>
        <textarea rows={2} value={portText} onChange={(e) => setPortText(e.target.value)} />
      </Field>
      <p className={s.sub}>{`剩余切换镜像 / 重置系统次数：${num(obj(n.migration).availableTimes)}`}</p>
    </>
  );
}
