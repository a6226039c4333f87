import { ChevronDown, Globe, Route, Users } from 'lucide-react';
import { choiceFor, type RegionOption, type ScopeEntry } from '../../lib/scope';
import { useRegionLabel } from '../../stores/regions';
import { chooseScope } from '../../stores/selection';
import { Menu, MenuGroup, MenuItem, MenuSeparator, Tag } from '../../ui';
import f from './frame.module.css';
import { useRegionDialog } from './RegionDialog';
import { useCurrentScope } from './useCurrentScope';

function choose(entry: ScopeEntry, region: RegionOption | undefined): void {
  if (!region) return;
  if (!region.opened) {
    if (entry.scopeType === 'team') return;
    useRegionDialog.getState().ask({ scopeType: entry.scopeType, courseId: entry.id, domain: region.domain });
    return;
  }
  chooseScope(choiceFor(entry, region));
}

export function ScopeMenus() {
  const { entries, entry, region, line } = useCurrentScope();
  const label = useRegionLabel();
  const teams = entries.filter((e) => e.scopeType === 'team');
  const courses = entries.filter((e) => e.scopeType === 'course');
  const personal = entries.find((e) => e.scopeType === 'personal');
  const isCurrent = (e: ScopeEntry) => entry !== null && e.scopeType === entry.scopeType && e.id === entry.id;

  if (!entry) return null;

  const scopeItem = (e: ScopeEntry) => (
    <MenuItem key={`${e.scopeType}:${e.id}`} checked={isCurrent(e)} onSelect={() => choose(e, e.regions[0])}>
      {e.label}
    </MenuItem>
  );
  const regionText = region ? label(region.domain) : '--';

  return (
    <div className={f.scopeMenus}>
      {teams.length + courses.length > 0 ? (
        <Menu
          label={`切换空间，当前${entry.label}`}
          triggerClassName={f.headerPill}
          trigger={
            <span className={f.pillBody} data-testid="scope-menu">
              <Users size={15} aria-hidden />
              <span className={f.pillText} title={entry.label}>
                {entry.label}
              </span>
              <ChevronDown size={14} aria-hidden />
            </span>
          }
        >
          {personal && scopeItem(personal)}
          {teams.length > 0 && (
            <>
              <MenuSeparator />
              <MenuGroup label="团队">{teams.map(scopeItem)}</MenuGroup>
            </>
          )}
          {courses.length > 0 && (
            <>
              <MenuSeparator />
              <MenuGroup label="课程">{courses.map(scopeItem)}</MenuGroup>
            </>
          )}
        </Menu>
      ) : (
        <span className={`${f.headerPill} ${f.headerPillStatic}`} data-testid="scope-static">
          <Users size={15} aria-hidden />
          <span className={f.pillText} title="个人空间">
            个人空间
          </span>
        </span>
      )}

      <Menu
        label={`切换区域，当前${regionText}`}
        triggerClassName={f.headerPill}
        trigger={
          <span className={f.pillBody} data-testid="region-menu">
            <Globe size={15} aria-hidden />
            <span className={f.pillText} title={regionText}>
              {regionText}
            </span>
            <ChevronDown size={14} aria-hidden />
          </span>
        }
      >
        {entry.regions.map((r) => (
          <MenuItem key={r.domain} checked={region?.domain === r.domain} onSelect={() => choose(entry, r)}>
            {label(r.domain)}
            {!r.opened && <Tag>未开通</Tag>}
          </MenuItem>
        ))}
      </Menu>

      <Menu
        label="切换传输线路"
        triggerClassName={f.headerPill}
        trigger={
          <span className={f.pillBody} data-testid="line-menu">
            <Route size={15} aria-hidden />
            <span className={f.pillText} title={line?.label}>
              {line ? line.label : '--'}
            </span>
            <ChevronDown size={14} aria-hidden />
          </span>
        }
      >
        {(region?.lines ?? []).map((l) => (
          <MenuItem
            key={l.value}
            checked={line?.value === l.value}
            onSelect={() => region && chooseScope({ ...choiceFor(entry, region), line: l.value })}
          >
            {l.label}
          </MenuItem>
        ))}
      </Menu>
    </div>
  );
}
