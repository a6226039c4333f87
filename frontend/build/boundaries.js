// The import boundaries between the front end's layers, as an ESLint rule.
import path from 'node:path';

/** The layer of a file under src/: "features/<view>", "app", "ui", "lib", ... */
function layerOf(src, file) {
  const rel = path.relative(src, file);
  if (rel.startsWith('..')) return null;
  const [top, second] = rel.split(path.sep);
  if (top === 'features') return `features/${second}`;
  return top.replace(/\.tsx?$/, '');
}

// What each layer may import from (besides itself and packages).
// The frame (app) sits above the views and loads them; what views share lives below them in shared.
const ALLOWED = {
  runtime: [],
  bindings: ['runtime', 'lib'],
  lib: ['runtime', 'bindings', 'config'],
  stores: ['runtime', 'bindings', 'lib'],
  ui: [],
  shared: ['runtime', 'bindings', 'lib', 'stores', 'ui', 'assets', 'config'],
  app: ['runtime', 'bindings', 'lib', 'stores', 'shared', 'ui', 'features', 'assets', 'config', 'styles'],
  testing: ['runtime', 'bindings', 'lib', 'stores', 'shared', 'app', 'ui'],
  feature: ['shared', 'ui', 'runtime', 'bindings', 'lib', 'stores', 'assets', 'config'],
};

/** The lint rule: `src` is the folder the layers live in. */
export function importBoundaries(src) {
  return {
    meta: { type: 'problem', schema: [], messages: { crossing: '{{from}} may not import from {{to}}' } },
    create(context) {
      const from = layerOf(src, context.filename);
      if (!from) return {};
      const isTest = /\.test\.tsx?$/.test(context.filename);
      return {
        ImportDeclaration(node) {
          const spec = node.source.value;
          if (typeof spec !== 'string' || !spec.startsWith('.')) return;
          const to = layerOf(src, path.resolve(path.dirname(context.filename), spec));
          if (!to || to === from) return;
          const fromKind = from.startsWith('features/') ? 'feature' : from;
          const toLayer = to.startsWith('features/') ? 'features' : to;
          const report = () => context.report({ node, messageId: 'crossing', data: { from, to } });
          // A feature never reaches into another feature; only the route table (app) loads them.
          if (fromKind === 'feature' && toLayer === 'features') return report();
          // Tests may use the fake back end and the stores beside what they test.
          if (isTest && toLayer !== 'features') return;
          const allowed = ALLOWED[fromKind];
          if (allowed && !allowed.includes(toLayer)) report();
        },
      };
    },
  };
}
