/**
 * The profile reply (`AuthService.GetUserInfo`), checked member by member:
 * a member of the wrong type is left out (reads as absent), a list that is
 * not a list is absent, and entries of lists are checked the same way, so the
 * scope rules never meet a text where they expect a number.
 */
import { isObject, type JsonObject } from './decode';
import type {
  CourseSelector,
  DomainServicesVolume,
  InstanceSelector,
  ServiceAccess,
  ServiceEndpoint,
  TeamSelector,
  Timestamp,
  UserInfo,
  UserProfile,
  VolumeInfo,
} from './types';

type Reader<T> = (v: unknown) => T | undefined;

const num: Reader<number> = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const str: Reader<string> = (v) => (typeof v === 'string' ? v : undefined);
const bool: Reader<boolean> = (v) => (typeof v === 'boolean' ? v : undefined);
const list =
  <T>(item: Reader<T>): Reader<T[] | null> =>
  (v) =>
    v === null ? null : Array.isArray(v) ? v.map(item).filter((x): x is T => x !== undefined) : undefined;

/** Copies the members that `fields` read successfully. */
function record<T>(fields: { [K in keyof T]-?: Reader<T[K]> }): Reader<T> {
  return (v) => {
    if (!isObject(v)) return undefined;
    const out: JsonObject = {};
    for (const [key, read] of Object.entries(fields) as Array<[string, Reader<unknown>]>) {
      const value = read(v[key]);
      if (value !== undefined) out[key] = value;
    }
    return out as T;
  };
}

const timestamp = record<Timestamp>({ seconds: num, nanos: num });
const endpoint = record<ServiceEndpoint>({ label: str, value: str, weight: num });
const access = record<ServiceAccess>({ accessableServices: list(endpoint) });
const services: Reader<Record<string, ServiceAccess> | null> = (v) => {
  if (v === null) return null;
  if (!isObject(v)) return undefined;
  const out: Record<string, ServiceAccess> = {};
  for (const [k, s] of Object.entries(v)) {
    const a = access(s);
    if (a) out[k] = a;
  }
  return out;
};
const volume = record<VolumeInfo>({ usageMB: num, quotaGB: num, initialQuotaGB: num });
const region = record<DomainServicesVolume>({ domain: num, services, volume });
const user = record<UserInfo>({
  id: num,
  mobile: str,
  email: str,
  name: str,
  domain: num,
  parentID: num,
  createTime: timestamp,
  lastLoginAt: timestamp,
});
const team = record<TeamSelector>({
  groupId: num,
  name: str,
  isOwner: bool,
  memberRole: num,
  canRead: bool,
  canWrite: bool,
  teamStatus: num,
  domainServicesVolume: list(region),
  volume,
});
const course = record<CourseSelector>({
  courseId: num,
  name: str,
  canRead: bool,
  canWrite: bool,
  mountSource: str,
  domainServicesVolume: list(region),
  registerableDomains: list(num),
  volume,
});
const instance = record<InstanceSelector>({ nodeId: num, displayId: str, domain: num, sshUrl: str });

/** The profile's known members, checked; other members of the reply are not kept. */
const profileFields = record<{
  user: UserInfo | null;
  volume: VolumeInfo;
  domainServicesVolume: DomainServicesVolume[] | null;
  registerableDomains: number[] | null;
  teamSelectors: TeamSelector[] | null;
  courseSelectors: CourseSelector[] | null;
  instanceSelectors: InstanceSelector[] | null;
}>({
  user: (v) => (v === null ? null : user(v)),
  volume,
  domainServicesVolume: list(region),
  registerableDomains: list(num),
  teamSelectors: list(team),
  courseSelectors: list(course),
  instanceSelectors: list(instance),
});

export const decodeProfile = (v: unknown): UserProfile => profileFields(v) ?? {};
