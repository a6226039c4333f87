/** The rental page's configuration of the chosen pool: quantity, billing mode, image and its notices, preset tools and the advanced configuration. */
import { openConsolePage } from '../../shared/console';
import { CONSOLE_PAGES } from '../../lib/webconsole';
import { Button, Checkbox } from '../../ui';
import { AdvancedConfig } from './AdvancedConfig';
import { MODE_ORDER, MODES, modePrice, type Pool } from './rules';
import { yuan, type RentalForm } from './useRentalForm';
import s from './rental.module.css';

export function RentalConfig({ form, chosenPool }: { form: RentalForm; chosenPool: Pool }) {
  const { quantity, quantityText, setQuantityText, stepQuantity, acceptQuantity, unit, mode, setMode, image, setPicker } = form;
  const { licenceAccepted, setLicenceAccepted, config, setConfig, advanced, setAdvanced, defaultPorts } = form;
  return (
    <section className={s.panel} aria-label="租用配置">
      <div className={s.quantity}>
        <span className={s.label}>租用数量</span>
        <Button aria-label="减少数量" onClick={() => stepQuantity(-1)}>
          −
        </Button>
        <input
          aria-label="租用数量"
          className={s.quantityInput}
          inputMode="numeric"
          value={quantityText}
          onChange={(e) => setQuantityText(e.target.value)}
          onBlur={() => acceptQuantity(quantityText)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') acceptQuantity(quantityText);
          }}
        />
        <Button aria-label="增加数量" onClick={() => stepQuantity(1)}>
          +
        </Button>
        <span className={s.note}>
          最多{chosenPool.maxUnits}
          {unit}可用
        </span>
      </div>

      <div className={s.modes} role="radiogroup" aria-label="计费方式">
        {MODE_ORDER.map((m) => {
          const mp = modePrice(chosenPool, quantity, m);
          const disabled = m !== 'hourly' && !mp.available;
          const title = m === 'hourly' ? '按时' : m === 'monthly' ? '包月' : m === 'weekly' ? '包周' : '包日';
          return (
            <button
              key={m}
              type="button"
              role="radio"
              aria-checked={mode === m}
              aria-label={MODES[m].label}
              disabled={disabled}
              title={disabled ? '当前型号暂不支持' : undefined}
              className={s.mode}
              onClick={() => setMode(m)}
            >
              <span className={s.modeTitle}>{title}</span>
              <span className={s.modePrice}>{yuan(mp.totalYuan)}</span>
              <span className={s.note}>
                {m === 'hourly' ? '灵活使用' : disabled ? '暂不可用' : `约 ${mp.perHourYuan.toFixed(2)} 元/小时`}
              </span>
            </button>
          );
        })}
      </div>

      <div className={s.imageRow}>
        <span className={s.label}>镜像</span>
        <span>{image ? image.name : '暂未选择镜像'}</span>
        <Button onClick={() => setPicker(true)}>选择镜像</Button>
      </div>
      {image?.licence && (
        <div className={s.notice}>
          <strong>使用规范</strong>
          <span>
            使用本镜像前，请确认已阅读并同意遵守发布方
            <Button variant="link" onClick={() => void openConsolePage(CONSOLE_PAGES.modelLicenses)}>
              《镜像 License 说明》
            </Button>
          </span>
          <Checkbox label="我已阅读并同意遵守 License" checked={licenceAccepted} onChange={setLicenceAccepted} />
        </div>
      )}
      {chosenPool.domain === 11 && (
        <div className={s.notice}>
          <strong>性能提示</strong>
          <span>亚太2区网盘读写速度较慢。如需进行模型训练，建议将数据直接存储在计算实例中。</span>
        </div>
      )}

      {!chosenPool.flags.windows && (image?.vnc || image?.tmux) && (
        <div className={s.imageRow}>
          <span className={s.label}>预设工具</span>
          {image.vnc && chosenPool.flags.vnc && (
            <Button onClick={() => setConfig((c) => ({ ...c, vnc: !c.vnc }))}>{config.vnc ? '关闭 VNC' : '开启 VNC'}</Button>
          )}
          {image.tmux && (
            <Button onClick={() => setConfig((c) => ({ ...c, tmux: !c.tmux }))}>{config.tmux ? '关闭 Tmux' : '开启 Tmux'}</Button>
          )}
        </div>
      )}

      <div className={s.advanced}>
        <div className={s.imageRow}>
          <span className={s.label}>高级配置</span>
          <Button variant="link" aria-expanded={advanced} onClick={() => setAdvanced(!advanced)}>
            {advanced ? '收起' : '展开'}
          </Button>
        </div>
        {advanced && (
          <AdvancedConfig config={config} setConfig={setConfig} defaultPorts={defaultPorts} imagePorts={image?.defaultPorts ?? []} showEnvs={!chosenPool.flags.windows && !chosenPool.flags.hyper} />
        )}
      </div>
      <Button variant="link" onClick={() => void openConsolePage(CONSOLE_PAGES.billingFaq)}>
        计费说明
      </Button>
    </section>
  );
}
