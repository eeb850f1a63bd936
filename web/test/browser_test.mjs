// The page in headless chromium, against the native pre: listing, checking,
// extracting and packing give what pre gives, and bad input gets a sentence.
//   node test/browser_test.mjs PRE PAGE_HTML WORK_DIR
// Skips (exit 0, one line) where chromium is missing, unless CI is set.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {pathToFileURL} from 'node:url';
import {unzipSync} from 'fflate';
import {findChromium, launch} from './browser.mjs';

const [pre, pageHtml, work] = process.argv.slice(2).map((p) => path.resolve(p));
const chromium = findChromium();
if (!chromium) {
  console.log('web tests skipped: chromium not found');
  process.exit(process.env.CI === 'true' ? 1 : 0);
}
fs.rmSync(work, {recursive: true, force: true});
const fixtures = path.join(work, 'fixtures'), downloads = path.join(work, 'downloads');
fs.mkdirSync(fixtures, {recursive: true});
fs.mkdirSync(downloads, {recursive: true});
const sampleTree = path.join(path.dirname(pageHtml), '..', 'sample', 'tree');
const at = (name) => path.join(fixtures, name);

function crc32(bytes) {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; ++k) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
// An archive of stored entries, any paths, written here so that the page
// meets names that no writer of ours would make.
function storedArchive(files) {
  const parts = [];
  let length = 12;
  for (const [name, text] of files) {
    const data = Buffer.from(text), field = Buffer.concat([Buffer.from(name), Buffer.alloc(1)]);
    const head = Buffer.alloc(16);
    head.writeUInt32LE(data.length, 0);
    head.writeUInt32LE(0, 4);
    head.writeUInt32LE(field.length, 8);
    head.writeUInt32LE(crc32(data), 12);
    const size = 16 + field.length + data.length, pad = (4 - (size % 4)) % 4;
    parts.push(head, field, data, Buffer.alloc(pad));
    length += size + pad;
  }
  const header = Buffer.alloc(12);
  header.writeUInt32LE(length, 0);
  header.writeUInt32LE(files.length, 8);
  return Buffer.concat([header, ...parts]);
}

const run = (args) => spawnSync(pre, args, {encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe']});
const listJson = (file) => JSON.parse(run(['list', '--json', file]).stdout);

function treeOf(dir) {
  const out = {};
  const walk = (d, prefix) => {
    for (const name of fs.readdirSync(d).sort()) {
      const p = path.join(d, name);
      if (fs.statSync(p).isDirectory()) walk(p, prefix + name + '/');
      else out[prefix + name] = fs.readFileSync(p).toString('base64');
    }
  };
  walk(dir, '');
  return out;
}

let browser, page;
before(async () => {
  const sample = at('sample.pre');
  execFileSync(pre, ['create', sample, '-C', sampleTree, 'data', 'docs', 'hello.txt']);
  // Damage: the first entry's header, and a byte inside a compressed entry.
  const bytes = fs.readFileSync(sample);
  const entries = listJson(sample);
  const damaged = Buffer.from(bytes);
  damaged[entries[0].offset + 3] ^= 0x7f;
  const lzss = entries.find((e, i) => i > 0 && e.method === 'lzss');
  damaged[lzss.offset + 16 + Buffer.byteLength(lzss.path) + 1 + 5] ^= 0xff;
  fs.writeFileSync(at('damaged.pre'), damaged);
  fs.writeFileSync(at('truncated.pre'), bytes.subarray(0, entries[2].offset + 20));
  fs.writeFileSync(at('empty.pre'), '');
  fs.writeFileSync(at('letter.txt'), 'Dear reader, this is a letter and not an archive at all.\n');
  fs.writeFileSync(at('hostile.pre'), storedArchive([
    ['../escape.txt', 'out\n'], ['/etc/rooted', 'root\n'], ['c:\\drive.txt', 'drive\n'],
    ['fine\\kept.txt', 'kept\n'], ['a/../../up.txt', 'up\n'], ['fine/kept.txt', 'later\n']]));
  // Over 4 GiB, and sparse: only its size is ever looked at.
  const huge = fs.openSync(at('huge.pre'), 'w');
  fs.ftruncateSync(huge, 4 * 1024 ** 3 + 1);
  fs.closeSync(huge);
  // Large enough that a check is still under way when the stop comes.
  const big = path.join(fixtures, 'big');
  fs.mkdirSync(big);
  for (let i = 0; i < 4; ++i) {
    const data = Buffer.alloc(4 << 20);
    for (let k = 0; k < data.length; k += 4) data.writeUInt32LE((k * 2654435761) >>> 0, k);
    fs.writeFileSync(path.join(big, `part${i}.bin`), data);
  }
  execFileSync(pre, ['create', '--level', '1', at('big.pre'), '-C', big, '.']);

  browser = await launch(chromium, path.join(work, 'profile'));
  page = await browser.newPage();
  const session = await page.createCDPSession();
  await session.send('Browser.setDownloadBehavior', {behavior: 'allow', downloadPath: downloads});
  page.on('pageerror', (error) => console.log('page error:', error.message));
  // Without a save picker the zip is a download, which the tests can watch.
  await page.evaluateOnNewDocument(() => { delete window.showSaveFilePicker; });
  await page.goto(pathToFileURL(pageHtml).href);
});
after(async () => { if (browser) await browser.close(); });

async function open(file) {
  await page.evaluate(() => { document.getElementById('message').textContent = '…'; });
  const input = await page.$('#open-input');
  await input.uploadFile(file);
  await page.waitForFunction(() => document.getElementById('message').textContent !== '…' ||
                                   !document.getElementById('archive').hidden);
  await page.waitForFunction(() => document.getElementById('work').hidden);
  return page.$eval('#message', (el) => el.textContent);
}
const table = () => page.$$eval('#rows .row', (rows) => rows
    .sort((a, b) => a.dataset.row - b.dataset.row)
    .map((r) => [...r.children].map((c) => c.textContent)));
const fmt = (n) => new Intl.NumberFormat('en').format(n);

function rowsOf(json) {
  return json.map((e) => [e.path, fmt(e.size), e.method, fmt(e.compressed_size || e.size),
                          e.crc.toString(16).toUpperCase().padStart(8, '0')]);
}

async function waitDownload(name) {
  const file = path.join(downloads, name);
  for (let i = 0; i < 200; ++i) {
    if (fs.existsSync(file)) return fs.readFileSync(file);
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no download ${name}`);
}

test('the sample archive: the table is pre list --json', async () => {
  assert.equal(await open(at('sample.pre')), '');
  const rows = await table();
  assert.deepEqual(rows.map((r) => r.slice(0, 5)), rowsOf(listJson(at('sample.pre'))));
  assert.match(await page.$eval('#summary', (el) => el.textContent), /^4 files, /);
});

test('check every file: all match, as pre test finds', async () => {
  assert.equal(run(['test', at('sample.pre')]).status, 0);
  await page.click('#check');
  await page.waitForFunction(() => /^Checked/.test(document.getElementById('message').textContent));
  assert.equal(await page.$eval('#message', (el) => el.textContent),
               'Checked: every file is whole; its bytes match its checksum.');
  assert.ok((await table()).every((r) => r[5] === 'checked: its bytes match its checksum'));
});

test('extract all as a zip: every byte as pre extract writes it', async () => {
  const out = path.join(work, 'extracted-sample');
  fs.mkdirSync(out);
  assert.equal(run(['extract', '-C', out, at('sample.pre')]).status, 0);
  await page.click('#extract-zip');
  const zip = unzipSync(new Uint8Array(await waitDownload('sample.zip')));
  const got = Object.fromEntries(Object.entries(zip).map(([k, v]) => [k, Buffer.from(v).toString('base64')]));
  assert.deepEqual(got, treeOf(out));
  assert.equal(await page.$eval('#message', (el) => el.textContent), 'Extracted 4 files into sample.zip.');
});

test('a click previews a text member and downloads it', async () => {
  const rows = await page.$$('#rows .row');
  const names = await table();
  await rows[names.findIndex((r) => r[0] === 'hello.txt')].click();
  await page.waitForFunction(() => !document.getElementById('preview').hidden &&
                                   document.querySelector('#preview-body pre'));
  assert.equal(await page.$eval('#preview-body pre', (el) => el.textContent),
               fs.readFileSync(path.join(sampleTree, 'hello.txt'), 'utf8'));
  await page.click('#download');
  assert.deepEqual(await waitDownload('hello.txt'), fs.readFileSync(path.join(sampleTree, 'hello.txt')));
});

test('the filter, the keys, and a preview of an image', async () => {
  // A 1x1 PNG and a text, stored.
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');
  fs.writeFileSync(at('image.pre'), storedArchive([['pics\\dot.png', png], ['notes.txt', 'a note\n']]));
  await open(at('image.pre'));
  await page.type('#filter', 'DOT');
  assert.deepEqual((await table()).map((r) => r[0]), ['pics/dot.png']);
  await page.focus('#rows');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => {
    const img = document.querySelector('#preview-body img');
    return img && img.complete && img.naturalWidth === 1;
  });
  await page.$eval('#filter', (el) => { el.value = ''; el.dispatchEvent(new Event('input')); });
  assert.equal((await table()).length, 2);
  await page.focus('#rows');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('#preview-body pre'));
  assert.equal(await page.$eval('#preview-body pre', (el) => el.textContent), 'a note\n');
});

test('a damaged archive: the stretch and the wrong CRC shown, the rest recovered', async () => {
  const file = at('damaged.pre');
  assert.match(await open(file), /^This archive is damaged/);
  const rows = await table();
  const json = listJson(file);
  assert.match(rows[0][0], /^Damaged stretch: bytes 12 to [0-9,]+ hold no readable file; the files after it were recovered$/);
  assert.deepEqual(rows.slice(1).map((r) => r.slice(0, 5)), rowsOf(json));
  await page.click('#check');
  await page.waitForFunction(() => /^Checked/.test(document.getElementById('message').textContent));
  const tested = run(['test', file]);
  assert.equal(tested.status, 2);
  const bad = [...tested.stderr.matchAll(/: ([^:]+): wrong CRC-32/g)].map((m) => m[1]);
  assert.deepEqual((await table()).slice(1).filter((r) => r[5].startsWith('this file is damaged'))
                   .map((r) => r[0]), bad);
  assert.equal((await table()).find((r) => r[0] === bad[0])[5],
               'this file is damaged: its bytes do not match its checksum');
  // Shared among several workers, the check finds the same.
  const before = await table();
  await page.evaluate(() => {
    window.qxTest.parallelFrom = 0;
    for (const e of document.querySelectorAll('#rows .state')) e.textContent = '';
    document.getElementById('message').textContent = '';
  });
  await page.click('#check');
  await page.waitForFunction(() => /^Checked/.test(document.getElementById('message').textContent));
  await page.evaluate(() => { window.qxTest.parallelFrom = 64 << 20; });
  assert.deepEqual(await table(), before);
  // Extracted as pre extracts it: a damaged file is kept as its bytes came.
  const out = path.join(work, 'extracted-damaged');
  fs.mkdirSync(out);
  run(['extract', '-C', out, file]);
  await page.click('#extract-zip');
  const zip = unzipSync(new Uint8Array(await waitDownload('damaged.zip')));
  const got = Object.fromEntries(Object.entries(zip).map(([k, v]) => [k, Buffer.from(v).toString('base64')]));
  assert.deepEqual(got, treeOf(out));
});

test('where the browser has no BYOB reader, the same table and the same check', async () => {
  await page.evaluate(() => { window.qxTest.plainReads = true; });
  try {
    await open(at('damaged.pre'));
    assert.deepEqual((await table()).slice(1).map((r) => r.slice(0, 5)), rowsOf(listJson(at('damaged.pre'))));
    await open(at('big.pre'));
    await page.click('#check');
    await page.waitForFunction(() => /^Checked/.test(document.getElementById('message').textContent));
    assert.equal(await page.$eval('#message', (el) => el.textContent),
                 'Checked: every file is whole; its bytes match its checksum.');
  } finally {
    await page.evaluate(() => { window.qxTest.plainReads = false; });
  }
});

test('hostile paths are refused as pre refuses them', async () => {
  const file = at('hostile.pre');
  await open(file);
  const rows = await table();
  const refused = rows.filter((r) => r[5].startsWith('refused')).map((r) => r[0]);
  const out = path.join(work, 'extracted-hostile');
  fs.mkdirSync(out);
  const native = run(['extract', '-C', out, file]);
  assert.notEqual(native.status, 0);
  // The page's files may land on any system, so it refuses a name with ':'
  // as pre does on Windows; pre on Linux makes it.
  const onWindows = (p) => p.includes(':');
  const nativeRefused = rows.map((r) => r[0]).filter((p) => native.stderr.includes(p + ':') || onWindows(p));
  assert.deepEqual(refused, nativeRefused);
  assert.equal(refused.length, 4);
  await page.click('#extract-zip');
  const zip = unzipSync(new Uint8Array(await waitDownload('hostile.zip')));
  const got = Object.fromEntries(Object.entries(zip).map(([k, v]) => [k, Buffer.from(v).toString('base64')]));
  assert.deepEqual(got, Object.fromEntries(Object.entries(treeOf(out)).filter(([k]) => !onWindows(k))));
  assert.equal(Buffer.from(got['fine/kept.txt'], 'base64').toString(), 'later\n');
  assert.match(await page.$eval('#message', (el) => el.textContent), /4 paths were refused/);
});

test('bad input gets a sentence and leaves the page usable', async () => {
  const cases = [
    ['empty.pre', '“empty.pre” is empty: there is nothing in it to open.'],
    ['letter.txt', '“letter.txt” is not a PRE archive: its first bytes are not the start of one.'],
    ['huge.pre', '“huge.pre” is larger than 4 GiB, which no PRE archive can be: it is another kind of file, or several archives joined.'],
    ['truncated.pre', 'This archive is cut short: it ends before its last files. The 2 files before the cut are listed.'],
  ];
  for (const [name, sentence] of cases) assert.equal(await open(at(name)), sentence, name);
  const rows = await table();
  assert.match(rows[2][0], /the archive ends here, cut short$/);
  assert.equal(await open(at('sample.pre')), '');
  assert.equal((await table()).length, 4);
});

test('a stop midway: a sentence, and the page goes on', async () => {
  await open(at('big.pre'));
  await page.evaluate(() => { window.qxTest.hold = true; });
  await page.click('#check');
  await page.waitForFunction(() => window.qxTest.held.length === 1);
  await page.click('#stop');
  await page.evaluate(() => { window.qxTest.hold = false; window.qxTest.held = []; });
  assert.equal(await page.$eval('#message', (el) => el.textContent),
               'Stopped. Nothing more was read or written; the page is ready.');
  assert.ok(await page.$eval('#work', (el) => el.hidden));
  assert.ok((await table()).every((r) => r[5] === ''));
  await page.click('#check');
  await page.waitForFunction(() => /^Checked/.test(document.getElementById('message').textContent));
  assert.equal(await page.$eval('#message', (el) => el.textContent),
               'Checked: every file is whole; its bytes match its checksum.');
  // More than the worker sends ahead of what the page has written.
  const out = path.join(work, 'extracted-big');
  fs.mkdirSync(out);
  assert.equal(run(['extract', '-C', out, at('big.pre')]).status, 0);
  await page.click('#extract-zip');
  const zip = unzipSync(new Uint8Array(await waitDownload('big.zip')));
  const got = Object.fromEntries(Object.entries(zip).map(([k, v]) => [k, Buffer.from(v).toString('base64')]));
  assert.deepEqual(got, treeOf(out));
});

test('make an archive: pre test passes it and pre extract gives the files back', async () => {
  const input = await page.$('#pack-files');
  await input.uploadFile(at('huge.pre'));
  await page.click('#pack');
  assert.equal(await page.$eval('#message', (el) => el.textContent),
               'These files hold 4.0 GiB: this page makes archives of up to 1 GiB of files. ' +
               'For more, pre create makes them on any size of disk.');
  const names = ['hello.txt', 'data/parts.csv', 'data/tiny.bin', 'docs/readme.txt'];
  await input.uploadFile(...names.map((n) => path.join(sampleTree, n)));
  await page.select('#level', '9');
  await page.click('#pack');
  await page.waitForFunction(() => !document.getElementById('pack-result').hidden);
  assert.match(await page.$eval('#message', (el) => el.textContent), /^Made an archive of 4 files, /);
  await page.click('#pack-result');
  const made = path.join(work, 'made.pre');
  fs.writeFileSync(made, await waitDownload('archive.pre'));
  assert.equal(run(['test', made]).status, 0);
  const out = path.join(work, 'extracted-made');
  fs.mkdirSync(out);
  assert.equal(run(['extract', '-C', out, made]).status, 0);
  const want = Object.fromEntries(names.map((n) => [path.basename(n),
      fs.readFileSync(path.join(sampleTree, n)).toString('base64')]));
  assert.deepEqual(treeOf(out), Object.fromEntries(Object.entries(want).sort()));
  assert.ok(listJson(made).some((e) => e.method === 'lzss'));
});

test('from a static server: extract all into a folder the person picks, or a zip file written as it is made', async () => {
  // The page's own origin's private folder stands in for the picker's choice.
  const server = http.createServer((request, response) => {
    response.writeHead(200, {'content-type': 'text/html'});
    response.end(fs.readFileSync(pageHtml));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const served = await browser.newPage();
  try {
    await served.evaluateOnNewDocument(() => {
      window.showDirectoryPicker = async () => navigator.storage.getDirectory();
      window.showSaveFilePicker = async ({suggestedName}) =>
        (await navigator.storage.getDirectory()).getFileHandle('saved-' + suggestedName, {create: true});
    });
    await served.goto(`http://127.0.0.1:${server.address().port}/`);
    await (await served.$('#open-input')).uploadFile(at('sample.pre'));
    await served.waitForFunction(() => !document.getElementById('archive').hidden);
    await served.click('#extract-folder');
    await served.waitForFunction(() => /^Extracted/.test(document.getElementById('message').textContent));
    assert.match(await served.$eval('#message', (el) => el.textContent), /^Extracted 4 files into the folder/);
    const got = await served.evaluate(async () => {
      const out = {};
      const walk = async (dir, prefix) => {
        for await (const [name, handle] of dir.entries()) {
          if (handle.kind === 'directory') await walk(handle, prefix + name + '/');
          else {
            const bytes = new Uint8Array(await (await handle.getFile()).arrayBuffer());
            out[prefix + name] = btoa(String.fromCharCode(...bytes));
          }
        }
      };
      await walk(await navigator.storage.getDirectory(), '');
      return out;
    });
    const sorted = (o) => Object.fromEntries(Object.entries(o).sort());
    const saved = got['saved-sample.zip'];
    delete got['saved-sample.zip'];
    assert.deepEqual(sorted(got), treeOf(path.join(work, 'extracted-sample')));
    assert.equal(saved, undefined);
    await served.click('#extract-zip');
    await served.waitForFunction(() => /into saved-sample\.zip/.test(document.getElementById('message').textContent));
    const zipped = await served.evaluate(async () => {
      const file = await (await (await navigator.storage.getDirectory()).getFileHandle('saved-sample.zip')).getFile();
      return btoa(String.fromCharCode(...new Uint8Array(await file.arrayBuffer())));
    });
    const members = unzipSync(new Uint8Array(Buffer.from(zipped, 'base64')));
    assert.deepEqual(sorted(Object.fromEntries(Object.entries(members).map(([k, v]) => [k, Buffer.from(v).toString('base64')]))),
                     treeOf(path.join(work, 'extracted-sample')));
  } finally {
    await served.close();
    server.close();
  }
});

test('screenshots at desktop and phone width', async () => {
  await open(at('damaged.pre'));
  await page.click('#check');
  await page.waitForFunction(() => /^Checked/.test(document.getElementById('message').textContent));
  for (const [name, width, height, dark] of [['desktop', 1280, 900, false], ['phone', 390, 844, false],
                                             ['readme', 900, 520, false],
                                             ['desktop-dark', 1280, 900, true]]) {
    await page.setViewport({width, height});
    await page.emulateMediaFeatures([{name: 'prefers-color-scheme', value: dark ? 'dark' : 'light'}]);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({path: path.join(work, `page-${name}.png`)});
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= width, `${name}: the page is ${wide} px wide`);
  }
});
