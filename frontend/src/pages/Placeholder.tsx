/** Stands in the route of a view that is not part of this build yet. */
export function Placeholder({ name }: { name: string }) {
  return (
    <div className="placeholder" data-testid="placeholder">
      <p className="placeholder-title">{name}</p>
      <p className="placeholder-text">此页面尚未开放</p>
    </div>
  );
}
