/** The other-space source of an import: its space, region, line and sub-drive, then the source browser. */
import type { FileItem } from '../../../bindings/types';
import { Field } from '../../../ui';
import { RemoteCrumbs, RemoteList } from './RemoteList';
import type { ImportForm } from './rules';
import type { NetdiskSource } from './useNetdiskSource';
import s from '../files.module.css';
import m from './import.module.css';

interface NetdiskFormProps {
  source: NetdiskSource;
  form: ImportForm;
  ticked: ReadonlyMap<string, number>;
  onToggle(item: FileItem, path: string): void;
  label(domain: number): string;
}

/** A labelled select whose placeholder shows while its value is none of the options. */
function Choice({ label, placeholder, value, options, onChange }: { label: string; placeholder: string; value: string; options: [string, string][]; onChange(value: string): void }) {
  return (
    <Field label={label}>
      <select value={value} onChange={(e) => onChange(e.target.value)}>
        {!options.some(([v]) => v === value) && <option value={value}>{placeholder}</option>}
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </Field>
  );
}

/** The source space, region, line and sub-drive, then the source browser. */
export function NetdiskForm({ source, form, ticked, onToggle, label }: NetdiskFormProps) {
  const region = source.scope?.regions.find((r) => r.domain === source.domain) ?? null;
  return (
    <>
      <div className={m.formRow}>
        <Choice label="空间" placeholder="选择空间" value={source.scope?.key ?? ''} options={source.scopes.map((sc) => [sc.key, sc.label])} onChange={source.chooseScope} />
        <Choice
          label="区域"
          placeholder="选择区域"
          value={String(source.domain ?? '')}
          options={(source.scope?.regions ?? []).map((r) => [String(r.domain), label(r.domain)])}
          onChange={(v) => source.chooseRegion(Number(v))}
        />
        <Choice label="线路" placeholder="选择线路" value={form.netdiskLine} options={(region?.lines ?? []).map((l) => [l.value, l.label])} onChange={source.chooseLine} />
        {source.scope?.scopeType === 'team' && (
          <Choice
            label="子网盘"
            placeholder="选择子网盘"
            value={String(source.subdrive?.id ?? '')}
            options={source.subdrives.map((d) => [String(d.id), d.name])}
            onChange={(v) => source.chooseSubdrive(Number(v))}
          />
        )}
      </div>
      <p className={m.sectionLabel}>源文件 / 文件夹</p>
      <RemoteCrumbs folder={source.folder} onOpen={source.open} label="源路径" />
      <RemoteList
        label="源文件列表"
        folder={source.folder}
        items={source.items}
        ticked={ticked}
        onToggle={onToggle}
        onOpen={source.open}
        loading={source.loading}
        loadingText="正在加载文件列表..."
        emptyText="当前目录没有文件或文件夹"
      />
      <p className={s.muted}>{`已选 ${ticked.size} 项`}</p>
    </>
  );
}
