// Figures for the page in headless chromium: the listing of 100,000 entries,
// a check of every CRC of a 500 MB archive against pre test --jobs 1 and
// unzip -t on the zip of the same tree, and the browser's memory while it
// checks a 2 GiB archive.
//   node bench.mjs PRE PAGE_HTML WORK_DIR [RUNS]
import {execFileSync, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {pathToFileURL} from 'node:url';
import {findChromium, launch} from './test/browser.mjs';

const [pre, pageHtml, work] = process.argv.slice(2, 5).map((p) => path.resolve(p));
const runs = +(process.argv[5] || 3);
const chromium = findChromium();
if (!chromium) {
  console.log('web bench skipped: chromium not found');
  process.exit(0);
}
fs.mkdirSync(work, {recursive: true});
const at = (name) => path.join(work, name);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const timed = (cmd, args) => {
  const start = process.hrtime.bigint();
  const r = spawnSync(cmd, args, {stdio: ['ignore', 'ignore', 'inherit']});
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: status ${r.status}`);
  return Number(process.hrtime.bigint() - start) / 1e6;
};

// 100,000 stored entries of a few bytes, in 1,000 folders.
function manyEntries(file, count) {
  const parts = [];
  let length = 12;
  for (let i = 0; i < count; ++i) {
    const name = Buffer.from(`folder${String(i % 1000).padStart(4, '0')}\\file${String(i).padStart(6, '0')}.txt\0`);
    const data = Buffer.from(`entry ${i}\n`);
    const head = Buffer.alloc(16);
    head.writeUInt32LE(data.length, 0);
    head.writeUInt32LE(name.length, 8);
    const size = 16 + name.length + data.length, pad = (4 - (size % 4)) % 4;
    parts.push(head, name, data, Buffer.alloc(pad));
    length += size + pad;
  }
  const header = Buffer.alloc(12);
  header.writeUInt32LE(length, 0);
  header.writeUInt32LE(count, 8);
  fs.writeFileSync(file, Buffer.concat([header, ...parts]));
}

// Text-like data that LZSS packs to about half: words from a small list.
function textTree(dir, files, size) {
  fs.mkdirSync(dir, {recursive: true});
  const words = 'archive entry ring buffer window stored packed offset length header path data '
                    .split(' ');
  let seed = 1;
  for (let f = 0; f < files; ++f) {
    const out = Buffer.alloc(size);
    for (let k = 0; k < size;) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      const w = words[seed % words.length] + (seed & 0x100 ? ' ' : '\n') + (seed >>> 28).toString(36);
      k += out.write(w, k);
    }
    fs.writeFileSync(path.join(dir, `part${String(f).padStart(3, '0')}.txt`), out);
  }
}

if (!fs.existsSync(at('many.pre'))) manyEntries(at('many.pre'), 100000);
if (!fs.existsSync(at('half.pre'))) {
  // Half text, which LZSS packs to a fifth, half noise, which is stored.
  textTree(at('half'), 50, 10 * 1000 * 1000);
  for (let f = 0; f < 40; ++f) {
    const noise = Buffer.alloc(10 * 1000 * 1000);
    let seed = 7 + f;
    for (let k = 0; k < noise.length; k += 4) {
      seed ^= seed << 13; seed ^= seed >>> 17; seed ^= seed << 5;
      noise.writeInt32LE(seed | 0, k);
    }
    fs.writeFileSync(path.join(at('half'), `noise${String(f).padStart(3, '0')}.bin`), noise);
  }
  execFileSync(pre, ['create', '-q', '--level', '1', at('half.pre'), '-C', at('half'), '.']);
  execFileSync('zip', ['-q', '-r', '-1', at('half.zip'), '.'], {cwd: at('half')});
}
if (!fs.existsSync(at('text.pre'))) {
  // The text alone: a check that decoding bounds, not reading.
  execFileSync(pre, ['create', '-q', '--level', '1', at('text.pre'), '-C', at('half'),
                     ...fs.readdirSync(at('half')).filter((n) => n.startsWith('part'))]);
}
if (!fs.existsSync(at('large.pre'))) {
  const dir = at('large');
  fs.mkdirSync(dir, {recursive: true});
  for (let i = 0; i < 4; ++i) {
    const fd = fs.openSync(path.join(dir, `zero${i}.bin`), 'w');
    fs.ftruncateSync(fd, 512 * 1024 * 1024);
    fs.closeSync(fd);
  }
  execFileSync(pre, ['create', '-q', '-0', at('large.pre'), '-C', dir, '.']);
  fs.rmSync(dir, {recursive: true});
}

// The resident memory of chromium and every process under it, in KiB, and
// of its busiest renderer (the page and its worker).
function browserMemory(root) {
  const children = new Map();
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const ppid = +stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1];
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(+pid);
    } catch {}
  }
  let total = 0, renderer = 0;
  const visit = (pid) => {
    try {
      const rss = +/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1];
      total += rss;
      if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer'))
        renderer = Math.max(renderer, rss);
    } catch {}
    for (const c of children.get(pid) || []) visit(c);
  };
  visit(root);
  return {total, renderer};
}

const browser = await launch(chromium, at('profile'));
const page = await browser.newPage();
await page.goto(pathToFileURL(pageHtml).href);
const browserPid = browser.process().pid;

async function open(file) {
  await page.evaluate(() => { window.listedIn = undefined; });
  const start = performance.now();
  await (await page.$('#open-input')).uploadFile(file);
  await page.waitForFunction(() => window.listedIn !== undefined, {timeout: 0});
  return {page: await page.evaluate(() => window.listedIn), wall: performance.now() - start};
}
async function check(workers = 1) {
  await page.evaluate((w) => {
    window.checkedIn = undefined;
    window.qxTest.parallelFrom = w > 1 ? 0 : Infinity;
  }, workers);
  await page.click('#check');
  await page.waitForFunction(() => window.checkedIn !== undefined, {timeout: 0, polling: 100});
  return page.evaluate(() => window.checkedIn);
}

const lines = [];
const report = (text) => { console.log(text); lines.push(text); };

// First, on the fresh page: its memory while it checks 2 GiB.
const idle = browserMemory(browserPid);  // the page fresh, nothing open
await open(at('large.pre'));
let peak = {total: 0, renderer: 0};
const sampler = setInterval(() => {
  const m = browserMemory(browserPid);
  peak = {total: Math.max(peak.total, m.total), renderer: Math.max(peak.renderer, m.renderer)};
}, 50);
const largeMs = await check();
clearInterval(sampler);
report(`checking a ${fs.statSync(at('large.pre')).size}-byte archive (stored): ${largeMs.toFixed(0)} ms; ` +
       `peak RSS of the renderer (page and worker) ${(peak.renderer / 1024).toFixed(0)} MiB ` +
       `(${(idle.renderer / 1024).toFixed(0)} MiB for the fresh page), of every chromium process ${(peak.total / 1024).toFixed(0)} MiB ` +
       `(${(idle.total / 1024).toFixed(0)} MiB with the fresh page)`);
const listing = [];
for (let i = 0; i < runs; ++i) listing.push(await open(at('many.pre')));
const rowsShown = await page.$$eval('#rows .row', (r) => r.length);
report(`listing 100,000 entries (${fs.statSync(at('many.pre')).size} bytes): ` +
       `${median(listing.map((l) => l.page)).toFixed(0)} ms from the file to the full table ` +
       `(${median(listing.map((l) => l.wall)).toFixed(0)} ms from the upload), ${rowsShown} rows in the document`);

for (const [name, what] of [['half.pre', '900,000,000 unpacked, 90 entries, half stored'],
                            ['text.pre', '500,000,000 unpacked, 50 LZSS entries']]) {
  await open(at(name));
  const pageCheck = [], pageShared = [], native1 = [], nativeAll = [];
  for (let i = 0; i < runs; ++i) {
    pageCheck.push(await check(1));
    pageShared.push(await check(4));
    native1.push(timed(pre, ['test', '--jobs', '1', at(name)]));
    nativeAll.push(timed(pre, ['test', at(name)]));
  }
  report(`checking ${name}, ${fs.statSync(at(name)).size} bytes (${what}): page ${median(pageCheck).toFixed(0)} ms, ` +
         `pre test --jobs 1 ${median(native1).toFixed(0)} ms (page/native ${(median(pageCheck) / median(native1)).toFixed(2)}x), ` +
         `pre test (all cores) ${median(nativeAll).toFixed(0)} ms; page with 4 workers ${median(pageShared).toFixed(0)} ms`);
}
const unzipT = [];
for (let i = 0; i < runs; ++i) unzipT.push(timed('unzip', ['-tq', at('half.zip')]));
report(`unzip -tq on the zip -1 of half.pre's tree (${fs.statSync(at('half.zip')).size} bytes): ${median(unzipT).toFixed(0)} ms`);
await browser.close();
fs.writeFileSync(at('figures.txt'), lines.join('\n') + '\n');
