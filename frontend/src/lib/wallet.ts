/** Reading the wallet replies: the account record and the model-token credit. */
import { isObject, numberOrNull, type JsonObject } from '../bindings/decode';

export interface AccountRecord {
  balanceCent: number;
  bonusMoneyCent: number;
  rentingHourlyCostCent: number;
}

const first = (o: JsonObject, ...keys: string[]): unknown => {
  for (const k of keys) if (o[k] !== undefined && o[k] !== null) return o[k];
  return undefined;
};

/**
 * The account inside a wallet reply (its `account`, else `accountInfo`, else
 * the reply, and inside that its `account`); null when it has no balance.
 */
export function readAccountRecord(reply: unknown): AccountRecord | null {
  if (!isObject(reply)) return null;
  let account: JsonObject = isObject(reply.account) ? reply.account : isObject(reply.accountInfo) ? reply.accountInfo : reply;
  if (isObject(account.account)) account = account.account;
  const balance =
    numberOrNull(account.balance) ?? numberOrNull(account.balanceCent) ?? numberOrNull(account.balance_cent);
  if (balance === null) return null;
  const bonus = first(account, 'totalBonus', 'total_bonus');
  const bonusMoney = isObject(bonus) ? (numberOrNull(bonus.moneyCent) ?? numberOrNull(bonus.money_cent) ?? 0) : 0;
  const hourly =
    numberOrNull(account.rentingHourlyCostCent) ?? numberOrNull(account.renting_hourly_cost_cent) ?? 0;
  return { balanceCent: balance, bonusMoneyCent: bonusMoney, rentingHourlyCostCent: hourly };
}

/** max(0, maxBudget − spend) from the reply's `data` (else the reply); null when either is missing. */
export function readModelTokenCredit(reply: unknown): number | null {
  if (!isObject(reply)) return null;
  const data = isObject(reply.data) ? reply.data : reply;
  const max = numberOrNull(first(data, 'maxBudget', 'max_budget'));
  const spend = numberOrNull(data.spend);
  if (max === null || spend === null) return null;
  return Math.max(0, max - spend);
}
