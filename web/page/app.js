// The page: what a person sees and does. The archive work runs in the
// worker; this script lists, shows and writes out what it hands back.
'use strict';

const $ = (id) => document.getElementById(id);
const S = {ok: 0, not_an_archive: 2, damaged: 3, path_not_terminated: 4, read_failed: 5,
           too_large: 6, no_memory: 7, unsafe_path: 8, stream_short: 11, changed: 12,
           crc_mismatch: 16, cannot_open: 1};

// ---- The worker: started from the page's own text, so that the page works
// from file:// as from any server. A stop ends it and starts another.
const workerUrl = URL.createObjectURL(
    new Blob([$('worker-source').textContent], {type: 'text/javascript'}));
let worker = null, nextId = 1, pending = new Map(), listener = null;
// For the browser tests: with `hold` set, the worker's answers wait, so that
// a stop is certain to come while the work is under way.
// With `plainReads`, the worker reads as where the browser has no BYOB
// reader.
window.qxTest = {hold: false, held: [], plainReads: false};

function startWorker() {
  worker = new Worker(workerUrl);
  worker.onmessage = (event) => {
    const m = event.data;
    if (m.type === 'done' && window.qxTest.hold) {
      window.qxTest.held.push(event);
    } else if (m.type === 'done') {
      const resolve = pending.get(m.id);
      pending.delete(m.id);
      if (resolve) resolve(m);
    } else if (listener) {
      listener(m);
    }
  };
  // A worker that fails (its memory gone, say) is replaced; the request it
  // held gets its sentence.
  worker.onerror = (event) => {
    event.preventDefault();
    const waiting = [...pending.values()];
    pending.clear();
    restartWorker();
    for (const resolve of waiting) resolve({status: -2, error: 'the work stopped with an error (' + (event.message || 'unknown') + ')'});
  };
}
// A fresh worker, which opens the archive on the page again for what comes
// next (its answers wait behind that).
function restartWorker() {
  worker.terminate();
  startWorker();
  if (file && entries.length) ask({type: 'open', file});
}
function ask(message, onEvent) {
  const id = nextId++;
  listener = onEvent || null;
  return new Promise((resolve) => {
    pending.set(id, resolve);
    worker.postMessage(Object.assign({id}, message));
  });
}
startWorker();

// ---- Words for what happened.
const fmt = new Intl.NumberFormat('en');
function bytes(n) {
  if (n < 1024) return fmt.format(n) + ' B';
  const units = ['KiB', 'MiB', 'GiB'];
  let u = -1;
  do { n /= 1024; ++u; } while (n >= 1024 && u < units.length - 1);
  return n.toFixed(n < 10 ? 1 : 0) + ' ' + units[u];
}
const hex = (crc) => crc.toString(16).toUpperCase().padStart(8, '0');

function entryWords(e) {
  if (!e.safe) return 'refused: its path would write outside the folder it is unpacked into';
  switch (e.state) {
    case undefined: return '';
    case S.ok: return 'checked: its bytes match its checksum';
    case S.crc_mismatch: return 'this file is damaged: its bytes do not match its checksum';
    case S.stream_short: return 'this file is damaged: it ends before its full size';
    case S.damaged: return 'this file is damaged: its data run past the end of the archive';
    case S.read_failed: return 'this file could not be read from the archive';
    case S.no_memory: return 'not enough memory to read this file';
    default: return 'this file could not be read';
  }
}

function say(text, bad) {
  $('message').textContent = text;
  $('message').className = bad ? 'bad' : '';
}

// ---- The archive in the table.
let file = null;       // the archive's File
let entries = [];      // {path, size, packed, crc, offset, safe, state, crcFound}
let skips = [];        // [from, to) stretches no entry could be read from
let rows = [];         // what the table shows: indices into entries, or {skip}
let current = 0;       // the row the keyboard is on
const decoder = new TextDecoder('utf-8');

function addEntries(data) {
  const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  for (let at = 0; at < data.length;) {
    const size = view.getUint32(at, true), packed = view.getUint32(at + 4, true);
    const crc = view.getUint32(at + 8, true);
    const offset = view.getUint32(at + 12, true) + view.getUint32(at + 16, true) * 4294967296;
    const safe = view.getUint32(at + 20, true) === 1, length = view.getUint32(at + 24, true);
    // Shown as pre shows it: either separator as "/".
    const path = decoder.decode(data.subarray(at + 28, at + 28 + length)).replace(/\\/g, '/');
    entries.push({path, size, packed, crc, offset, safe, index: entries.length});
    at += 28 + length;
  }
}

function refilter() {
  const words = $('filter').value.trim().toLowerCase();
  rows = [];
  let s = 0;
  for (const e of entries) {
    for (; !words && s < skips.length && skips[s].from < e.offset; ++s) rows.push(skips[s]);
    if (!words || e.path.toLowerCase().includes(words)) rows.push(e);
  }
  for (; !words && s < skips.length; ++s) rows.push(skips[s]);
  current = Math.min(current, Math.max(0, rows.length - 1));
  const h = rowHeight();
  $('spacer').style.height = rows.length * h + 'px';
  // As tall as its rows, up to most of the window.
  $('rows').style.height = Math.max(h, Math.min(rows.length * h, window.innerHeight * 0.6, 560)) + 'px';
  draw(true);
}

function rowHeight() {
  return parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--row')) || 28;
}

function cell(text, cls) {
  const span = document.createElement('span');
  span.textContent = text;
  if (cls) span.className = cls;
  return span;
}

// Only the rows in view are in the document, so that 100,000 entries cost
// no more than fifty.
let drawn = new Map();
function draw(all) {
  const box = $('rows'), h = rowHeight();
  const first = Math.max(0, Math.floor(box.scrollTop / h) - 5);
  const last = Math.min(rows.length, Math.ceil((box.scrollTop + box.clientHeight) / h) + 5);
  if (all) { for (const el of drawn.values()) el.remove(); drawn.clear(); }
  for (const [r, el] of drawn) if (r < first || r >= last) { el.remove(); drawn.delete(r); }
  for (let r = first; r < last; ++r) {
    if (drawn.has(r)) continue;
    const item = rows[r], el = document.createElement('div');
    el.setAttribute('role', 'row');
    el.style.top = r * h + 'px';
    el.dataset.row = r;
    if (item.skip) {
      el.className = 'row skip';
      el.append(cell('Damaged stretch: bytes ' + fmt.format(item.from) + ' to ' +
                     fmt.format(item.to - 1) + ' hold no readable file; ' + item.words));
      el.firstChild.style.gridColumn = '1 / -1';
    } else {
      const words = entryWords(item), bad = !item.safe || (item.state !== undefined && item.state !== S.ok);
      el.className = 'row' + (bad ? ' bad' : item.state === S.ok ? ' good' : '');
      el.append(cell(item.path || '(a path too long to show)'), cell(fmt.format(item.size), 'num'),
                cell(item.packed ? 'lzss' : 'stored'), cell(fmt.format(item.packed || item.size), 'num'),
                cell(hex(item.crc), 'mono'), cell(words, 'state'));
      el.title = item.path + (words ? ': ' + words : '');
    }
    if (r === current) el.classList.add('current');
    box.append(el);
    drawn.set(r, el);
  }
}
$('rows').addEventListener('scroll', () => draw(false));
window.addEventListener('resize', () => { if (rows.length) refilter(); });
$('filter').addEventListener('input', refilter);
$('rows').addEventListener('click', (event) => {
  const el = event.target.closest('.row');
  if (!el) return;
  current = +el.dataset.row;
  draw(true);
  if (!rows[current].skip) preview(rows[current]);
});
$('rows').addEventListener('keydown', (event) => {
  const page = Math.max(1, Math.floor($('rows').clientHeight / rowHeight()) - 1);
  const moves = {ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page,
                 Home: -Infinity, End: Infinity};
  if (event.key in moves) {
    current = Math.max(0, Math.min(rows.length - 1, current + moves[event.key]));
    const h = rowHeight(), box = $('rows');
    if (current * h < box.scrollTop) box.scrollTop = current * h;
    if ((current + 1) * h > box.scrollTop + box.clientHeight)
      box.scrollTop = (current + 1) * h - box.clientHeight;
    draw(true);
    event.preventDefault();
  } else if (event.key === 'Enter' && rows[current] && !rows[current].skip) {
    preview(rows[current]);
  }
});

function summary() {
  const total = entries.reduce((sum, e) => sum + e.size, 0);
  const bad = entries.filter((e) => !e.safe || (e.state !== undefined && e.state !== S.ok)).length;
  let text = fmt.format(entries.length) + (entries.length === 1 ? ' file, ' : ' files, ') +
             bytes(total) + ' unpacked, in an archive of ' + bytes(file.size) + '.';
  if (skips.length)
    text += ' ' + skips.length + (skips.length === 1 ? ' damaged stretch' : ' damaged stretches') +
            ' could not be read; the files after ' + (skips.length === 1 ? 'it' : 'them') +
            ' were recovered.';
  if (bad) text += ' ' + fmt.format(bad) + (bad === 1 ? ' file needs' : ' files need') + ' attention.';
  $('summary').textContent = text;
}

// ---- Work in progress: the bar, and the stop that ends the worker.
let working = false, stopped = false;
function busy(on, label) {
  working = on;
  $('work').hidden = !on;
  for (const id of ['check', 'extract-folder', 'extract-zip', 'pack', 'open-input'])
    $(id).disabled = on || (id === 'pack' && packFiles.length === 0);
  if (on) { stopped = false; progress(0, 0, label); }
}
function progress(done, total, label) {
  if (label) $('progress').dataset.label = label;
  $('progress').max = total || 1;
  $('progress').value = total ? done : 0;
  const pct = total ? Math.floor((done / total) * 100) : 0;
  $('progress-text').textContent = $('progress').dataset.label + ': ' + bytes(done) + ' of ' +
                                   bytes(total) + ' (' + pct + '%)';
}
function onProgress(m) { if (m.type === 'progress') progress(m.done, m.total); }

$('stop').addEventListener('click', () => {
  stopped = true;
  endHelpers();
  for (const resolve of pending.values()) resolve({status: -3, stopped: true});
  pending.clear();
  restartWorker();
  busy(false);
  say('Stopped. Nothing more was read or written; the page is ready.');
});

// ---- Opening.
async function openArchive(f) {
  if (working) return;
  file = f; entries = []; skips = []; rows = [];
  $('preview').hidden = true;
  $('archive').hidden = true;
  say('');
  if (f.size === 0) return say('“' + f.name + '” is empty: there is nothing in it to open.', true);
  if (f.size > 4294967295)
    return say('“' + f.name + '” is larger than 4 GiB, which no PRE archive can be: it is ' +
               'another kind of file, or several archives joined.', true);
  busy(true, 'Reading the list of files');
  const started = performance.now();
  const r = await ask({type: 'open', file: f, plainReads: window.qxTest.plainReads}, (m) => {
    if (m.type === 'entries') addEntries(m.data);
    else if (m.type === 'skip') skips.push({skip: true, from: m.from, to: m.to, offset: m.from});
  });
  busy(false);
  if (r.stopped) {  // a listing cut short is no listing
    file = null; entries = []; skips = [];
    return;
  }
  if (r.status === S.not_an_archive)
    return say('“' + f.name + '” is not a PRE archive: its first bytes are not the start of one.', true);
  if (r.status !== S.ok)
    return say('“' + f.name + '” could not be read: ' + statusWords(r) + '.', true);
  let cut = false;
  for (const s of skips) {
    s.to = Math.min(s.to, f.size);
    cut = cut || s.to >= f.size;
    s.words = s.to >= f.size ? 'the archive ends here, cut short' : 'the files after it were recovered';
  }
  $('archive-name').textContent = f.name;
  $('archive').hidden = false;
  $('filter').value = '';
  refilter();
  summary();
  window.listedIn = performance.now() - started;
  if (cut)
    say('This archive is cut short: it ends before its last files. The ' + fmt.format(entries.length) +
        ' files before the cut are listed.', true);
  else if (skips.length)
    say('This archive is damaged: some stretches could not be read. The files around them are listed.', true);
  else if (entries.length === 0) say('This archive holds no files.');
}
function statusWords(r) {
  if (r.status === S.no_memory) return 'there is not enough memory';
  if (r.status === S.read_failed) return 'the browser could not read the file';
  return r.error || 'it failed (' + r.status + ')';
}

$('open-input').addEventListener('change', () => {
  const f = $('open-input').files[0];
  $('open-input').value = '';
  if (f) openArchive(f);
});
function dropZone(el, onDrop) {
  el.addEventListener('dragover', (e) => { e.preventDefault(); el.classList.add('over'); });
  el.addEventListener('dragleave', () => el.classList.remove('over'));
  el.addEventListener('drop', (e) => { e.preventDefault(); el.classList.remove('over'); onDrop(e.dataTransfer); });
}
dropZone($('open-area'), (dt) => { if (dt.files[0]) openArchive(dt.files[0]); });

// ---- Checking every file.
// A large check is shared among a few more workers, each with the archive
// open on its own and a run of entries in archive order (so that each reads
// front to back), split by their sizes; the results are the same.
let helpers = [];
window.qxTest.parallelFrom = 64 << 20;
// Ends the helpers; a check still under way in one is taken as stopped.
function endHelpers() {
  for (const h of helpers) {
    h.worker.terminate();
    h.resolve({stopped: true});
  }
  helpers = [];
}
function helperCheck(indices, total, onDone) {
  const helper = new Worker(workerUrl);
  return new Promise((resolve) => {
    helpers.push({worker: helper, resolve});
    helper.onmessage = (event) => {
      const m = event.data;
      if (m.type === 'progress') onDone(m.done);
      else if (m.type === 'done' && m.id === 1 && m.status !== S.ok) resolve(null);
      else if (m.type === 'done' && m.id === 1) helper.postMessage({id: 2, type: 'check', indices, total});
      else if (m.type === 'done' && m.id === 2) resolve(m);
    };
    helper.onerror = (event) => { event.preventDefault(); resolve(null); };
    helper.postMessage({id: 1, type: 'open', file});
  });
}
async function checkAll(indices, total) {
  const ways = Math.min(4, Math.max(1, (navigator.hardwareConcurrency || 1) - 1), indices.length);
  if (ways < 2 || total < window.qxTest.parallelFrom)
    return ask({type: 'check', indices, total}, onProgress);
  const runs = [];
  for (let k = 0, from = 0, sum = 0; k < ways; ++k) {
    let to = from;
    for (; to < indices.length && (k === ways - 1 || sum < (total * (k + 1)) / ways); ++to)
      sum += entries[indices[to]].size;
    runs.push(indices.slice(from, to));
    from = to;
  }
  const done = runs.map(() => 0);
  const tell = (k) => (bytes) => { done[k] = bytes; progress(done.reduce((a, b) => a + b, 0), total); };
  const sizeOf = (run) => run.reduce((sum, i) => sum + entries[i].size, 0);
  const results = await Promise.all(runs.map((run, k) => (k === 0
      ? ask({type: 'check', indices: run, total: sizeOf(run)}, (m) => { if (m.type === 'progress') tell(0)(m.done); })
      : helperCheck(run, sizeOf(run), tell(k)))));
  endHelpers();
  if (results.some((r) => r && r.stopped)) return {stopped: true};
  if (results.some((r) => !r || !r.statuses)) return ask({type: 'check', indices, total}, onProgress);
  return {statuses: Int32Array.from(results.flatMap((r) => [...r.statuses])),
          crcs: Uint32Array.from(results.flatMap((r) => [...r.crcs]))};
}

$('check').addEventListener('click', async () => {
  const indices = entries.map((e) => e.index);
  const total = entries.reduce((sum, e) => sum + e.size, 0);
  busy(true, 'Checking');
  const started = performance.now();
  const r = await checkAll(indices, total);
  busy(false);
  if (r.stopped) return;
  window.checkedIn = performance.now() - started;
  let bad = 0;
  indices.forEach((i, k) => {
    entries[i].state = r.statuses[k];
    entries[i].crcFound = r.crcs[k];
    if (r.statuses[k] !== S.ok) ++bad;
  });
  draw(true);
  summary();
  if (bad || skips.length)
    say('Checked: ' + fmt.format(bad) + (bad === 1 ? ' file is' : ' files are') + ' damaged' +
        (skips.length ? ', and ' + skips.length + ' stretch' + (skips.length === 1 ? ' holds' : 'es hold') +
         ' no readable file' : '') + '. The table says which.', true);
  else say('Checked: every file is whole; its bytes match its checksum.');
});

// ---- One entry: a preview of text and images, and its download.
let shown = null;
async function preview(e) {
  if (working) return;
  busy(true, 'Reading ' + e.path);
  const r = await ask({type: 'content', index: e.index});
  busy(false);
  if (r.stopped) return;
  e.state = r.status;
  draw(true);
  summary();
  if (shown) URL.revokeObjectURL(shown.url);
  shown = {name: leaf(e.path), url: URL.createObjectURL(r.blob), entry: e};
  $('preview').hidden = false;
  $('preview-name').textContent = e.path;
  $('preview-state').textContent = entryWords(e);
  const body = $('preview-body');
  body.textContent = '';
  let type = kind(e.path, r.blob);
  if (type === 'sniff') type = (await looksLikeText(r.blob)) ? 'text' : 'other';
  if (type === 'image') {
    const img = document.createElement('img');
    img.src = shown.url;
    img.alt = e.path;
    body.append(img);
  } else if (type === 'text') {
    const pre = document.createElement('pre');
    pre.textContent = await r.blob.slice(0, 1 << 20).text();
    if (r.blob.size > 1 << 20) pre.textContent += '\n… (the first MiB is shown)';
    body.append(pre);
  } else {
    body.append(cell('No preview for this kind of file; Download saves it.'));
  }
  $('download').focus();
}
function leaf(path) { return path.split(/[\\/]/).filter(Boolean).pop() || 'file'; }
function kind(path, blob) {
  if (/\.(png|jpe?g|gif|webp|bmp|ico|svg)$/i.test(path)) return 'image';
  if (/\.(txt|md|csv|json|xml|html?|css|js|c|h|cpp|ini|cfg|log|bat|sh|py)$/i.test(path)) return 'text';
  return 'sniff';
}
// Text is what holds no NUL byte in its first 4 KiB.
async function looksLikeText(blob) {
  const head = new Uint8Array(await blob.slice(0, 4096).arrayBuffer());
  return !head.includes(0);
}
$('download').addEventListener('click', () => {
  if (!shown) return;
  const a = document.createElement('a');
  a.href = shown.url;
  a.download = shown.name;
  document.body.append(a);
  a.click();
  a.remove();
});
$('close-preview').addEventListener('click', () => { $('preview').hidden = true; $('rows').focus(); });

// ---- Extract all: into a folder where the browser can write one, else a zip.
// The paths written are those pre itself would write: refused paths are
// left out, separators become "/", and a later entry of a path replaces an
// earlier one.
function outputPlan() {
  const last = new Map();
  let refused = 0;
  for (const e of entries) {
    if (!e.safe) { ++refused; continue; }
    const parts = e.path.split(/[\\/]/).filter((p) => p !== '' && p !== '.');
    if (parts.length === 0) { ++refused; continue; }
    last.set(parts.join('/'), e.index);
  }
  const plan = [...last].map(([path, index]) => ({path, index})).sort((a, b) => a.index - b.index);
  return {plan, refused};
}

async function extractAll(open) {
  const {plan, refused} = outputPlan();
  const total = plan.reduce((sum, p) => sum + entries[p.index].size, 0);
  const byIndex = new Map(plan.map((p) => [p.index, p.path]));
  busy(true, 'Extracting');
  const from = worker;
  let sink = null, chain = Promise.resolve(), failed = 0, written = 0;
  const r = await ask({type: 'extract', indices: plan.map((p) => p.index), total}, (m) => {
    if (m.type === 'progress') return progress(m.done, m.total);
    if (m.type === 'file-start') { const path = byIndex.get(m.index); chain = chain.then(async () => { sink = await open.file(path); }); }
    else if (m.type === 'chunk') {
      const data = m.data;
      chain = chain.then(() => sink.write(data))
                  .then(() => from.postMessage({type: 'written', bytes: data.length}));
    }
    else if (m.type === 'file-end') {
      const e = entries[m.index];
      e.state = m.status;
      // As pre does: a file whose bytes came whole or short is kept for a
      // person to look at; one that could not be read at all is removed.
      const kept = m.status === S.ok || m.status === S.crc_mismatch || m.status === S.stream_short;
      if (m.status !== S.ok) ++failed;
      if (kept) ++written;
      chain = chain.then(() => (kept ? sink.close() : sink.abort()));
    }
  });
  if (r.stopped) { await chain.catch(() => {}); await open.abort(); return; }
  try {
    await chain;
    await open.finish();
  } catch (error) {
    busy(false);
    await open.abort();
    return say('The files could not be written: ' + (error && error.message || error) + '.', true);
  }
  busy(false);
  draw(true);
  summary();
  let text = 'Extracted ' + fmt.format(written) + (written === 1 ? ' file' : ' files') + ' ' + open.where + '.';
  if (failed) text += ' ' + fmt.format(failed) + ' damaged; the table says which.';
  if (refused) text += ' ' + fmt.format(refused) + (refused === 1 ? ' path was' : ' paths were') +
                       ' refused: they would write outside the folder.';
  say(text, failed + refused > 0);
}

// A zip of the tree, its members stored: written to the file the person
// picks as it is made, where the browser can, so that memory stays bounded;
// else gathered for a download.
function zipTarget(name, handle) {
  const parts = [];
  let out = null, writes = Promise.resolve();
  const zip = new fflate.Zip((error, chunk) => {
    if (error) writes = writes.then(() => { throw error; });
    else if (out) writes = writes.then(() => out.write(chunk));
    else parts.push(chunk);
  });
  return {
    where: 'into ' + (handle ? handle.name : name),
    file: async (path) => {
      if (handle && !out) out = await handle.createWritable();
      const entry = new fflate.ZipPassThrough(path);
      zip.add(entry);
      const end = () => { entry.push(new Uint8Array(0), true); return writes; };
      return {write: (d) => { entry.push(d); return writes; }, close: end, abort: end};
    },
    finish: async () => {
      if (handle && !out) out = await handle.createWritable();
      zip.end();
      if (out) {
        await writes;
        await out.close();
        return;
      }
      const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob(parts, {type: 'application/zip'}));
      a.download = name;
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 60000);
    },
    abort: async () => {
      parts.length = 0;
      if (out) await writes.catch(() => {}).then(() => out.abort()).catch(() => {});
    },
  };
}

function folderTarget(root) {
  const dirs = new Map([['', root]]);
  async function dir(path) {
    if (dirs.has(path)) return dirs.get(path);
    const cut = path.lastIndexOf('/');
    const parent = await dir(cut < 0 ? '' : path.slice(0, cut));
    const handle = await parent.getDirectoryHandle(path.slice(cut + 1), {create: true});
    dirs.set(path, handle);
    return handle;
  }
  return {
    where: 'into the folder ' + root.name,
    file: async (path) => {
      const cut = path.lastIndexOf('/');
      const parent = await dir(cut < 0 ? '' : path.slice(0, cut));
      const handle = await parent.getFileHandle(path.slice(cut + 1), {create: true});
      // The file takes its name whole only when it is closed: a stop leaves
      // no half-written file behind.
      const out = await handle.createWritable();
      return {write: (d) => out.write(d), close: () => out.close(), abort: () => out.abort()};
    },
    finish: async () => {},
    abort: async () => {},
  };
}

$('extract-zip').addEventListener('click', async () => {
  const name = file.name.replace(/\.pre$/i, '') + '.zip';
  if (!window.showSaveFilePicker) return extractAll(zipTarget(name, null));
  let handle;
  try {
    handle = await window.showSaveFilePicker(
        {suggestedName: name, types: [{description: 'Zip archive', accept: {'application/zip': ['.zip']}}]});
  } catch (error) {
    return;  // the person closed the picker
  }
  extractAll(zipTarget(name, handle));
});
$('extract-folder').addEventListener('click', async () => {
  if (!window.showDirectoryPicker) return $('extract-zip').click();
  let root;
  try {
    root = await window.showDirectoryPicker({mode: 'readwrite'});
  } catch (error) {
    return;  // the person closed the picker
  }
  extractAll(folderTarget(root));
});
if (!window.showDirectoryPicker) $('extract-folder').hidden = true;

// ---- Make an archive.
let packFiles = [];
function setPackFiles(list) {
  packFiles = list;
  $('pack').disabled = working || list.length === 0;
  $('pack-result').hidden = true;
  const total = list.reduce((sum, f) => sum + f.file.size, 0);
  $('pack-list').textContent = list.length ? fmt.format(list.length) + (list.length === 1 ? ' file, ' : ' files, ') +
                                             bytes(total) + ' to pack.' : '';
}
const relative = (f) => f.webkitRelativePath || f.name;
$('pack-files').addEventListener('change', () => setPackFiles([...$('pack-files').files].map((f) => ({path: relative(f), file: f}))));
$('pack-folder').addEventListener('change', () => setPackFiles([...$('pack-folder').files].map((f) => ({path: relative(f), file: f}))));
async function walkEntry(entry, prefix, out) {
  if (entry.isFile) {
    out.push({path: prefix + entry.name, file: await new Promise((ok, no) => entry.file(ok, no))});
  } else if (entry.isDirectory) {
    const reader = entry.createReader();
    for (;;) {
      const batch = await new Promise((ok, no) => reader.readEntries(ok, no));
      if (!batch.length) break;
      for (const child of batch) await walkEntry(child, prefix + entry.name + '/', out);
    }
  }
}
dropZone($('make'), async (dt) => {
  const out = [];
  const items = [...dt.items].map((i) => i.webkitGetAsEntry && i.webkitGetAsEntry()).filter(Boolean);
  if (items.length) for (const item of items) await walkEntry(item, '', out);
  else for (const f of dt.files) out.push({path: f.name, file: f});
  setPackFiles(out);
});
// The archive being made is held in memory until it is downloaded, twice
// over for a moment: past this the browser may run out.
const kMostPacked = 1 << 30;
$('pack').addEventListener('click', async () => {
  const total = packFiles.reduce((sum, f) => sum + f.file.size, 0);
  if (total > kMostPacked)
    return say('These files hold ' + bytes(total) + ': this page makes archives of up to 1 GiB of files. ' +
               'For more, pre create makes them on any size of disk.', true);
  busy(true, 'Packing');
  const r = await ask({type: 'pack', files: packFiles, level: +$('level').value}, onProgress);
  busy(false);
  if (r.stopped) return;
  if (r.status !== S.ok) {
    const why = {[S.unsafe_path]: 'its name is not one an archive may hold (a leading slash, a “:” or “..”)',
                 [S.too_large]: 'the archive would pass 4 GiB, the most a PRE archive can hold',
                 [S.changed]: 'it changed while it was read', [S.cannot_open]: 'it could not be opened',
                 [S.read_failed]: 'it could not be read', [S.no_memory]: 'there is not enough memory'};
    return say('The archive was not made' + (r.path ? ': “' + r.path + '”: ' : ': ') +
               (why[r.status] || statusWords(r)) + '.', true);
  }
  const link = $('pack-result');
  if (link.href) URL.revokeObjectURL(link.href);
  link.href = URL.createObjectURL(r.blob);
  link.textContent = 'Download archive.pre (' + bytes(r.blob.size) + ')';
  link.hidden = false;
  link.focus();
  say('Made an archive of ' + fmt.format(r.count) + (r.count === 1 ? ' file' : ' files') + ', ' + bytes(r.blob.size) + '.');
});
