import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { formatDateTime } from '../../lib/formats';
import { userMessage } from '../../lib/failure';
import { useRegionLabel } from '../../stores/regions';
import { Button, Dialog } from '../../ui';
import { hasRentalTeams, imageConfig, IMAGES_PER_PAGE, listImages, type ImageChoice, type PickerTab } from './api';
import type { Pool } from './rules';
import s from './rental.module.css';
import { rentalKeys } from './keys';

const TABS: Array<{ id: PickerTab; label: string; env: boolean }> = [
  { id: 'system', label: '系统镜像', env: false },
  { id: 'group', label: '共享镜像', env: false },
  { id: 'personal-env', label: '我的环境', env: true },
  { id: 'team-env', label: '团队环境', env: true },
];
const MAX_KEYWORDS = 5;

/** Keywords separated by blanks or commas, duplicates dropped; null beyond five. */
export function parseKeywords(text: string, current: string[]): string[] | null {
  const words = [...current];
  for (const w of text.split(/[\s,，]+/).map((x) => x.trim()).filter(Boolean)) if (!words.includes(w)) words.push(w);
  return words.length > MAX_KEYWORDS ? null : words;
}

interface Props {
  open: boolean;
  pool: Pool;
  category: number;
  teamTab: boolean;
  onClose: () => void;
  onChoose: (choice: ImageChoice) => void;
}

export function ImagePicker({ open, pool, category, teamTab, onClose, onChoose }: Props) {
  const regionName = useRegionLabel();
  const [tab, setTab] = useState<PickerTab>('system');
  const [page, setPage] = useState(1);
  const [keywords, setKeywords] = useState<string[]>([]);
  const [typed, setTyped] = useState('');
  const [keywordError, setKeywordError] = useState('');
  const [selected, setSelected] = useState<ImageChoice | null>(null);
  const query = useQuery({
    queryKey: rentalKeys.images(pool.id, tab, page, keywords),
    queryFn: ({ signal }) => listImages({ resourcePoolID: pool.id, category, mode: tab, page, keywords }, { signal }),
    enabled: open,
  });
  const [more, setMore] = useState(false);
  const groups = useQuery({ queryKey: rentalKeys.imageConfig(), queryFn: ({ signal }) => imageConfig({ signal }), enabled: open });
  const teams = useQuery({ queryKey: rentalKeys.teams(), queryFn: ({ signal }) => hasRentalTeams({ signal }), enabled: open });
  const tabs = TABS.filter((t) => t.id !== 'team-env' || teamTab || teams.data === true);
  const pages = Math.max(1, Math.ceil((query.data?.total ?? 0) / IMAGES_PER_PAGE));

  const addKeywords = (words = typed) => {
    const next = parseKeywords(words, keywords);
    if (next === null) {
      setKeywordError('最多输入5个关键字');
      return;
    }
    setKeywordError('');
    setKeywords(next);
    if (words === typed) setTyped('');
    setPage(1);
  };

  return (
    <Dialog
      open={open}
      onClose={onClose}
      size="medium"
      title="选择镜像"
      description="选择系统镜像、共享镜像、我的环境或团队环境后回填到租用配置。"
      body={
        <div className={s.picker}>
          <div role="tablist" aria-label="镜像类型" className={s.tabs}>
            {tabs.map((t) => {
              const disabled = t.env && !pool.flags.snapshots;
              return (
                <button
                  key={t.id}
                  type="button"
                  role="tab"
                  aria-selected={tab === t.id}
                  disabled={disabled}
                  title={disabled ? '当前机器不支持环境保存和恢复' : undefined}
                  className={s.tab}
                  onClick={() => {
                    setTab(t.id);
                    setPage(1);
                    setSelected(null);
                  }}
                >
                  {t.label}
                </button>
              );
            })}
          </div>
          {!TABS.find((t) => t.id === tab)!.env && (
            <div className={s.keywords}>
              <input
                aria-label="关键词"
                placeholder="支持最多 5 个关键词，使用空格或逗号分隔"
                value={typed}
                onChange={(e) => setTyped(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') addKeywords();
                }}
              />
              {keywords.map((k) => (
                <button
                  key={k}
                  type="button"
                  className={s.tag}
                  aria-label={`移除关键词 ${k}`}
                  onClick={() => setKeywords(keywords.filter((x) => x !== k))}
                >
                  {k} ×
                </button>
              ))}
              <Button variant="link" aria-expanded={more} onClick={() => setMore(!more)}>
                更多镜像
              </Button>
              {keywordError && <span className={s.warning}>{keywordError}</span>}
            </div>
          )}
          {more && !TABS.find((t) => t.id === tab)!.env && (
            <div className={s.groups}>
              {(groups.data ?? []).map((g) => (
                <div key={g.label} className={s.keywords}>
                  <span className={s.label}>{g.label}</span>
                  {g.options.map((opt) => (
                    <button key={opt.value} type="button" className={s.tag} onClick={() => addKeywords(opt.value)}>
                      {opt.label}
                    </button>
                  ))}
                </div>
              ))}
            </div>
          )}
          <div className={s.images} role="radiogroup" aria-label="镜像">
            {query.isPending ? (
              <p className={s.note}>正在加载…</p>
            ) : query.isError ? (
              <p className={s.warning}>{userMessage(query.error, { fallback: '获取镜像失败', showText: true })}</p>
            ) : query.data.entries.length === 0 ? (
              <p className={s.note}>暂无记录</p>
            ) : (
              query.data.entries.map((e) => (
                <button
                  key={`${e.kind}-${e.id}`}
                  type="button"
                  role="radio"
                  aria-checked={selected?.id === e.id && selected.kind === e.kind}
                  disabled={e.unusable !== null}
                  className={s.image}
                  onClick={() => setSelected(e)}
                >
                  <span className={s.imageName}>{e.name}</span>
                  <span className={s.note}>{e.unusable ?? e.description}</span>
                  <span className={s.tags}>
                    {e.tags.map((t) => (
                      <span key={t} className={s.tag}>
                        {t}
                      </span>
                    ))}
                    {e.kind === 'env' && e.domain !== null && <span className={s.tag}>{regionName(e.domain)}</span>}
                    {e.cached && <span className={s.tag}>已缓存</span>}
                    {e.domain !== null && e.domain !== pool.domain && <span className={s.tag}>跨区</span>}
                    {e.licence && <span className={s.tag}>需确认 License</span>}
                  </span>
                  {e.createdMs !== null && <span className={s.note}>创建于{formatDateTime(e.createdMs)}</span>}
                </button>
              ))
            )}
          </div>
          <div className={s.pager}>
            <Button disabled={page <= 1} onClick={() => setPage(page - 1)}>
              上一页
            </Button>
            <span className={s.note}>
              {page} / {pages}
            </span>
            <Button disabled={page >= pages} onClick={() => setPage(page + 1)}>
              下一页
            </Button>
          </div>
        </div>
      }
    >
      <Button onClick={onClose}>取消</Button>
      <Button variant="primary" disabled={selected === null} onClick={() => selected && onChoose(selected)}>
        确认选择
      </Button>
    </Dialog>
  );
}
