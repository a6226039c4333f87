import type { ReactNode } from 'react';
import s from './ui.module.css';

export interface TableProps {
  /** The table's accessible name. */
  label?: string;
  /** The view's own density (font size, cell padding). */
  className?: string;
  /**
   * The column headings. With them the table draws its own header row and
   * `children` are the body rows; without them `children` hold both.
   */
  columns?: readonly string[];
  children: ReactNode;
  /** What shows below the rows inside the same box (an empty or loading note). */
  below?: ReactNode;
}

/**
 * The shared data table: a bordered box that scrolls sideways when the row is
 * wider than the view, cells on one line each, and the last (actions) column
 * kept in view while the rest of a wide row scrolls under it.
 */
export function Table({ label, className, columns, children, below }: TableProps) {
  return (
    <div className={s.tableWrap}>
      <table className={className ? `${s.table} ${className}` : s.table} aria-label={label}>
        {columns ? (
          <>
            <thead>
              <tr>
                {columns.map((c) => (
                  <th key={c} scope="col">
                    {c}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>{children}</tbody>
          </>
        ) : (
          children
        )}
      </table>
      {below}
    </div>
  );
}
