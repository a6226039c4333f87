// Builds the React page of bench/startup.sh's second reference window: a bare
// window rendering one React 19 heading, with React and ReactDOM from the
// front end's own node_modules, minified for production as the client's page
// is, and inlined into one HTML file. Its root component posts the same
// message the tiny page posts, once its first render is on screen.
//
// Read from standard input with the front end's folder as the working
// folder (so 'vite' and 'react' resolve there):
//   (cd frontend && BARE_REACT_OUT=/tmp/page.html node --input-type=module) < bench/bare_react_page.mjs
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { build } from 'vite';

const out = process.env.BARE_REACT_OUT;
if (!out) throw new Error('BARE_REACT_OUT names the HTML file to write');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bare-react-'));
try {
  const entry = path.join(dir, 'main.js');
  fs.writeFileSync(
    entry,
    `import { createElement, useEffect } from 'react';
import { createRoot } from 'react-dom/client';
function Page() {
  useEffect(() => { window.webkit?.messageHandlers?.bench?.postMessage('ready'); }, []);
  return createElement('h1', null, '登录你的工作空间');
}
createRoot(document.getElementById('root')).render(createElement(Page));
`,
  );
  const modules = path.resolve('node_modules');
  const result = await build({
    root: dir,
    configFile: false,
    logLevel: 'error',
    mode: 'production',
    resolve: { alias: { react: path.join(modules, 'react'), 'react-dom': path.join(modules, 'react-dom') } },
    define: { 'process.env.NODE_ENV': '"production"' },
    build: { write: false, minify: true, lib: { entry, formats: ['iife'], name: 'barePage', fileName: 'page' } },
  });
  const outputs = (Array.isArray(result) ? result : [result]).flatMap((r) => r.output);
  const code = outputs.find((o) => o.type === 'chunk').code.replaceAll('</script', '<\\/script');
  fs.writeFileSync(
    out,
    '<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>Quorrel</title></head>' +
      `<body><div id="root"></div><script>${code}</script></body></html>`,
  );
  console.log(`bare React page: ${out} (${fs.statSync(out).size} bytes)`);
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
