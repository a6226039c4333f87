import type { HTMLAttributes } from 'react';
import s from './ui.module.css';

export interface CardProps extends HTMLAttributes<HTMLElement> {
  /** The element the card is: a plain box, a labelled section or a description list. */
  as?: 'div' | 'section' | 'dl';
}

/** A bordered panel on the page's surface; the view adds its own spacing and layout through `className`. */
export function Card({ as: Element = 'div', className, ...rest }: CardProps) {
  return <Element {...rest} className={className ? `${s.card} ${className}` : s.card} />;
}
