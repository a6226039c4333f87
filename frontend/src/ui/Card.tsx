import type { HTMLAttributes } from 'react';
import s from './ui.module.css';

/** A bordered panel on the page's surface; the view adds its own layout through `className`. */
export function Card({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div {...rest} className={className ? `${s.card} ${className}` : s.card} />;
}
