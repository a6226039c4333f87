/** The rental page's advanced configuration: port mappings, environment variables and the entry command. */
import { Button, Field } from '../../ui';
import type { ImagePort } from './api';
import { MAX_PORTS, type PortRow } from './rules';
import type { Config } from './useRentalForm';
import s from './rental.module.css';

interface AdvancedProps {
  config: Config;
  setConfig: (update: (c: Config) => Config) => void;
  defaultPorts: number;
  imagePorts: ImagePort[];
  showEnvs: boolean;
}

const PROTOCOL_NAMES: Record<number, string> = { 1: 'SSH', 2: 'HTTP', 3: 'VNC' };
/** What an image without its own port list exports. */
const STANDARD_PORTS: ImagePort[] = [
  { protocol: 1, port: 22 },
  { protocol: 2, port: 8888 },
  { protocol: 3, port: 5901 },
];

export function AdvancedConfig({ config, setConfig, defaultPorts, imagePorts, showEnvs }: AdvancedProps) {
  const shownDefaults = (imagePorts.length > 0 ? imagePorts : STANDARD_PORTS).filter((p) => p.protocol !== 3 || config.vnc);
  const atLimit = config.ports.length + defaultPorts >= MAX_PORTS;
  const setPort = (i: number, patch: Partial<PortRow>) =>
    setConfig((c) => ({ ...c, ports: c.ports.map((p, j) => (j === i ? { ...p, ...patch } : p)) }));
  const setEnv = (i: number, patch: Partial<{ key: string; value: string }>) =>
    setConfig((c) => ({ ...c, envs: c.envs.map((e, j) => (j === i ? { ...e, ...patch } : e)) }));
  return (
    <div className={s.advancedBody}>
      <span className={s.label}>端口映射</span>
      {shownDefaults.map((p) => (
        <div key={`${p.protocol}:${p.port}`} className={s.portRow}>
          <span>
            {PROTOCOL_NAMES[p.protocol] ?? p.protocol} {p.port}
          </span>
          <span className={s.note}>{p.protocol === 3 ? '默认' : '镜像默认 · 不可编辑'}</span>
        </div>
      ))}
      {config.ports.map((p, i) => (
        <div key={i} className={s.portRow}>
          <select aria-label="协议" value={p.protocol} onChange={(e) => setPort(i, { protocol: e.target.value as PortRow['protocol'] })}>
            <option value="ssh">SSH</option>
            <option value="http">HTTP</option>
          </select>
          <input aria-label="容器端口" placeholder="容器端口 (如 8080)" value={p.port} onChange={(e) => setPort(i, { port: e.target.value })} />
          <span className={s.note}>映射到 公网随机端口</span>
          <Button variant="link" onClick={() => setConfig((c) => ({ ...c, ports: c.ports.filter((_, j) => j !== i) }))}>
            删除
          </Button>
        </div>
      ))}
      {atLimit ? (
        <span className={s.note}>端口总数最多 {MAX_PORTS} 个</span>
      ) : (
        <Button onClick={() => setConfig((c) => ({ ...c, ports: [...c.ports, { protocol: 'http', port: '' }] }))}>添加端口</Button>
      )}
      {showEnvs && (
        <>
          <span className={s.label}>自定义环境变量</span>
          {config.envs.map((e, i) => (
            <div key={i} className={s.portRow}>
              <input aria-label="变量名" placeholder="Key (如 EPOCHS)" value={e.key} onChange={(ev) => setEnv(i, { key: ev.target.value })} />
              <input aria-label="变量值" placeholder="Value (如 50)" value={e.value} onChange={(ev) => setEnv(i, { value: ev.target.value })} />
              <Button variant="link" onClick={() => setConfig((c) => ({ ...c, envs: c.envs.filter((_, j) => j !== i) }))}>
                删除
              </Button>
            </div>
          ))}
          <Button onClick={() => setConfig((c) => ({ ...c, envs: [...c.envs, { key: '', value: '' }] }))}>添加环境变量</Button>
        </>
      )}
      <Field label="入口命令">
        <textarea
          placeholder="#!/bin/bash"
          rows={4}
          value={config.command}
          onChange={(e) => setConfig((c) => ({ ...c, command: e.target.value }))}
        />
      </Field>
      <span className={s.note}>指主机启动时执行的 bash 命令，会覆盖镜像中的入口命令；命令执行完毕后主机会自动释放。</span>
      <span className={s.note}>请以 #!/bin/bash 为首行，正式脚本从第二行开始。</span>
    </div>
  );
}
