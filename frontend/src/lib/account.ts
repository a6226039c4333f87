/** Which of the ten avatar pictures (1 to 10) a user shows; null for the neutral silhouette. */
export function avatarNumber(userId: number | null | undefined): number | null {
  if (typeof userId !== 'number' || !Number.isFinite(userId) || userId === 0) return null;
  return (Math.trunc(Math.abs(userId)) % 10) + 1;
}

/** The account menu's name: `name`, else `mobile`, else "用户". */
export function accountName(user: { name?: unknown; mobile?: unknown } | null | undefined): string {
  const pick = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
  return pick(user?.name) || pick(user?.mobile) || '用户';
}
