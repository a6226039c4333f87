import type { Rule } from 'eslint';

/** The import boundaries between the front end's layers under `src`, as an ESLint rule. */
export function importBoundaries(src: string): Rule.RuleModule;
