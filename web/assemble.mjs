// Puts the page together: the template with its style, the zip writer, the
// page's script and the worker (its script and the module, which holds the
// WebAssembly) in one HTML file.
//   node assemble.mjs PAGE_DIR QUARNIX_JS FFLATE_JS OUT_HTML
import {readFileSync, writeFileSync, renameSync} from 'node:fs';
import {join} from 'node:path';

const [page, module, fflate, out] = process.argv.slice(2);
const read = (path) => readFileSync(path, 'utf8');
// Inside a script element only "</script" ends it; in a script's strings
// "<\/script" is the same text.
const inScript = (text) => text.replace(/<\/(script)/gi, '<\\/$1');
const parts = {
  '/*STYLE*/': read(join(page, 'style.css')),
  '/*FFLATE*/': inScript(read(fflate)),
  '/*WORKER*/': inScript(read(join(page, 'worker.js')) + '\n' + read(module)),
  '/*APP*/': inScript(read(join(page, 'app.js'))),
};
let html = read(join(page, 'index.html'));
for (const [mark, text] of Object.entries(parts)) {
  const at = html.indexOf(mark);
  if (at < 0) throw new Error(`assemble: ${mark} missing from the template`);
  html = html.slice(0, at) + text + html.slice(at + mark.length);
}
writeFileSync(out + '.tmp', html);
renameSync(out + '.tmp', out);
