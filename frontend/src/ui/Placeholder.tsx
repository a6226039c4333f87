import s from './ui.module.css';

/** Stands in the route of a view that is not part of this build yet. */
export function Placeholder({ name }: { name: string }) {
  return (
    <div className={s.placeholder} data-testid="placeholder">
      <p className={s.placeholderTitle}>{name}</p>
      <p className={s.placeholderText}>此页面尚未开放</p>
    </div>
  );
}
