import { DropdownMenu } from 'radix-ui';
import { Check, ChevronDown, Globe, Route, Users } from 'lucide-react';
import { choiceFor, type RegionOption, type ScopeEntry } from '../lib/scope';
import { useRegionLabel } from '../stores/regions';
import { useSelection } from '../stores/selection';
import { useRegionDialog } from './RegionDialog';
import { useCurrentScope } from './useCurrentScope';

function choose(entry: ScopeEntry, region: RegionOption | undefined): void {
  if (!region) return;
  if (!region.opened) {
    if (entry.scopeType === 'team') return;
    useRegionDialog.getState().ask({ scopeType: entry.scopeType, courseId: entry.id, domain: region.domain });
    return;
  }
  void useSelection.getState().select(choiceFor(entry, region));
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
    <DropdownMenu.Item key={`${e.scopeType}:${e.id}`} className="menu-item" onSelect={() => choose(e, e.regions[0])}>
      <span className="menu-item-label">{e.label}</span>
      {isCurrent(e) && <Check size={14} aria-hidden className="menu-tick" />}
    </DropdownMenu.Item>
  );

  return (
    <div className="scope-menus">
      {teams.length + courses.length > 0 ? (
        <DropdownMenu.Root>
          <DropdownMenu.Trigger className="header-pill" aria-label={`切换空间，当前${entry.label}`} data-testid="scope-menu">
            <Users size={15} aria-hidden />
            <span className="pill-text">{entry.label}</span>
            <ChevronDown size={14} aria-hidden />
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <DropdownMenu.Content className="menu" align="start" sideOffset={6}>
              {personal && scopeItem(personal)}
              {teams.length > 0 && (
                <>
                  <DropdownMenu.Separator className="menu-separator" />
                  <DropdownMenu.Group>
                    <DropdownMenu.Label className="menu-label">团队</DropdownMenu.Label>
                    {teams.map(scopeItem)}
                  </DropdownMenu.Group>
                </>
              )}
              {courses.length > 0 && (
                <>
                  <DropdownMenu.Separator className="menu-separator" />
                  <DropdownMenu.Group>
                    <DropdownMenu.Label className="menu-label">课程</DropdownMenu.Label>
                    {courses.map(scopeItem)}
                  </DropdownMenu.Group>
                </>
              )}
            </DropdownMenu.Content>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>
      ) : (
        <span className="header-pill header-pill-static" data-testid="scope-static">
          <Users size={15} aria-hidden />
          <span className="pill-text">个人空间</span>
        </span>
      )}

      <DropdownMenu.Root>
        <DropdownMenu.Trigger
          className="header-pill"
          aria-label={`切换区域，当前${region ? label(region.domain) : '--'}`}
          data-testid="region-menu"
        >
          <Globe size={15} aria-hidden />
          <span className="pill-text">{region ? label(region.domain) : '--'}</span>
          <ChevronDown size={14} aria-hidden />
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content className="menu" align="start" sideOffset={6}>
            {entry.regions.map((r) => (
              <DropdownMenu.Item key={r.domain} className="menu-item" onSelect={() => choose(entry, r)}>
                <span className="menu-item-label">{label(r.domain)}</span>
                {!r.opened && <span className="tag">未开通</span>}
                {region?.domain === r.domain && <Check size={14} aria-hidden className="menu-tick" />}
              </DropdownMenu.Item>
            ))}
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>

      <DropdownMenu.Root>
        <DropdownMenu.Trigger className="header-pill" aria-label="切换传输线路" data-testid="line-menu">
          <Route size={15} aria-hidden />
          <span className="pill-text">{line ? line.label : '--'}</span>
          <ChevronDown size={14} aria-hidden />
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content className="menu" align="start" sideOffset={6}>
            {(region?.lines ?? []).map((l) => (
              <DropdownMenu.Item
                key={l.value}
                className="menu-item"
                onSelect={() =>
                  region &&
                  void useSelection.getState().select({ ...choiceFor(entry, region), line: l.value })
                }
              >
                <span className="menu-item-label">{l.label}</span>
                {line?.value === l.value && <Check size={14} aria-hidden className="menu-tick" />}
              </DropdownMenu.Item>
            ))}
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </div>
  );
}
