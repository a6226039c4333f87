/** Settings fixed into the bundle when it is built (see build/settings.ts). */
export interface BuildSettings {
  analyticsHost: string;
  analyticsSiteId: string;
  analyticsScriptId: string;
  consoleBaseUrl: string;
  consoleFrom: string;
  consoleTeamSalt: string;
  machineIdSalt: string;
  alipayMiniProgramId: string;
}

declare const __QUORREL_BUILD__: BuildSettings;

export const buildSettings: BuildSettings = __QUORREL_BUILD__;

export const PRODUCT_NAME = 'Quorrel';
