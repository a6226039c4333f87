const OFFSET_BASIS = 2166136261;
const PRIME = 16777619;

/** 32-bit FNV-1a over the UTF-8 bytes of `text`. */
export function fnv1a32(text: string): number {
  let hash = OFFSET_BASIS;
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, PRIME) >>> 0;
  }
  return hash >>> 0;
}

/** The name under which the back end registers a bound method. */
export function methodName(pkg: string, type: string, method: string): string {
  return `zentora/services/${pkg}.${type}.${method}`;
}

export function methodId(pkg: string, type: string, method: string): number {
  return fnv1a32(methodName(pkg, type, method));
}
