export { Button, type ButtonProps } from './Button';
export { Dialog, type DialogProps } from './Dialog';
export { Checkbox, Field, type FieldProps } from './Field';
export { Menu, MenuGroup, MenuItem, MenuLabel, MenuSeparator, Tag } from './Menu';
export { Placeholder } from './Placeholder';
export { Switch, type SwitchProps } from './Switch';
export { ContextMenu, ContextMenuItem, ContextMenuSeparator, ContextSubMenu } from './ContextMenu';
export { Card } from './Card';
export { Table, type TableProps } from './Table';
