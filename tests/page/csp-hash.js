#!/usr/bin/env node
// Prints, or with --write updates, the CSP hash of the page's inline start-up script.
// The page's Content-Security-Policy allows exactly that script by its sha256 hash, so any edit
// to the script needs a new hash: run `node tests/page/csp-hash.js --write` after changing it.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const INDEX = path.resolve(__dirname, '../../tarnwick-gui/web/index.html');

function inlineScripts(html) {
  const scripts = [];
  const re = /<script(\s[^>]*)?>([\s\S]*?)<\/script>/gi;
  let m;
  while ((m = re.exec(html)) !== null) {
    const attrs = m[1] || '';
    if (!/\bsrc\s*=/i.test(attrs)) scripts.push(m[2]);
  }
  return scripts;
}

function sha256Source(text) {
  return "'sha256-" + crypto.createHash('sha256').update(text, 'utf8').digest('base64') + "'";
}

function cspMeta(html) {
  const m = /<meta\s+http-equiv="Content-Security-Policy"\s+content="([^"]*)"/i.exec(html);
  return m ? m[1] : null;
}

module.exports = { INDEX, inlineScripts, sha256Source, cspMeta };

if (require.main === module) {
  const html = fs.readFileSync(INDEX, 'utf8');
  const hashes = inlineScripts(html).map(sha256Source);
  if (process.argv.includes('--write')) {
    const csp = cspMeta(html);
    if (csp === null) throw new Error('no Content-Security-Policy meta in ' + INDEX);
    const next = csp.replace(/script-src[^;]*;?/, "script-src 'self' " + hashes.join(' ') + ';');
    fs.writeFileSync(INDEX, html.replace(csp, next));
    console.log(next);
  } else {
    console.log(hashes.join('\n'));
  }
}
