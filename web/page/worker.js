// The page's worker: the library compiled to WebAssembly does the work here,
// so that nothing it does holds up the page. One request at a time; a stop
// ends the worker, and the page starts another.
'use strict';

const OK = 0, INVALID_ARGUMENT = 13;
let ready = null;
var Module = {
  // The module is built into this script, so it never fetches anything.
  print: () => {},
  printErr: () => {},
};
ready = new Promise((resolve) => { Module.onRuntimeInitialized = resolve; });

// Reads of the archive for the module: through one stream of the Blob, read
// into one buffer of our own (a BYOB reader), which is fast front to back and
// makes no garbage; a read behind the stream or far ahead of it starts a new
// stream there. A skip of up to 4 MiB is read through. Where the browser
// has no such reader, each read takes a slice of the Blob.
const stream = {blob: null, reader: null, at: 0, buffer: new ArrayBuffer(4 << 20), byob: true};
function restart(blob, offset) {
  if (stream.reader) stream.reader.cancel().catch(() => {});
  stream.reader = null;
  stream.blob = blob;
  stream.at = offset;
  try {
    stream.reader = blob.slice(offset).stream().getReader({mode: 'byob'});
  } catch (e) {
    stream.byob = false;
  }
}
async function sliceRead(blob, offset, to, size) {
  const bytes = new Uint8Array(await blob.slice(offset, offset + size).arrayBuffer());
  HEAPU8.set(bytes, to);
  return bytes.length;
}
self.qxBlobRead = async (offset, to, size) => {
  const blob = self.qxBlob;
  if (!blob || offset >= blob.size) return 0;
  size = Math.min(size, blob.size - offset);
  try {
    if (!stream.byob) return await sliceRead(blob, offset, to, size);
    if (!stream.reader || stream.blob !== blob || offset < stream.at || offset - stream.at > (4 << 20))
      restart(blob, offset);
    if (!stream.byob) return await sliceRead(blob, offset, to, size);
    let got = 0;
    while (got < size) {
      const want = stream.at < offset ? offset - stream.at : size - got;
      const view = new Uint8Array(stream.buffer, 0, Math.min(want, stream.buffer.byteLength));
      const {done, value} = await stream.reader.read(view);
      if (done || !value) break;
      stream.buffer = value.buffer;
      if (stream.at >= offset) {
        HEAPU8.set(value, to + got);
        got += value.length;
      }
      stream.at += value.length;
    }
    return got;
  } catch (e) {
    stream.reader = null;
    return 0;
  }
};

let onData = null;      // where content windows go for the request at hand
let onProgress = null;  // where content sizes go when only checking
self.qxOnData = (bytes) => (onData ? onData(bytes) !== false : true);
self.qxOnProgress = (size) => { if (onProgress) onProgress(size); };
// Windows sent to the page and not yet written by it; past 8 MiB the module
// waits for the page's word that it wrote some.
const paced = {unwritten: 0, wake: null};
self.qxOnDataPaced = async (bytes) => {
  paced.unwritten += bytes.length;  // before onData hands the bytes over
  const ok = onData ? onData(bytes) !== false : true;
  while (paced.unwritten > (8 << 20)) await new Promise((resolve) => { paced.wake = resolve; });
  return ok;
};
function written(bytes) {
  paced.unwritten -= bytes;
  if (paced.wake && paced.unwritten <= (8 << 20)) {
    const wake = paced.wake;
    paced.wake = null;
    wake();
  }
}
self.qxOnEntries = (bytes) => postMessage({type: 'entries', data: bytes}, [bytes.buffer]);
self.qxOnSkip = (from, to) => postMessage({type: 'skip', from, to});
self.qxOnPacked = (path, size, packed) => { if (self.qxPackHook) self.qxPackHook(path, size, packed); };

// A throttle for progress messages: at most one every 50 ms.
function ticker() {
  let last = 0;
  return (force) => {
    const now = performance.now();
    if (!force && now - last < 50) return false;
    last = now;
    return true;
  };
}

// The calls that read the archive wait for the browser's reads.
const call = (name, args) => Module.ccall(name, 'number', args.map(() => 'number'), args, {async: true});

async function read(index, send) {
  const crcAt = Module._malloc(4);
  const status = await call('qx_read', [index, send, crcAt]);
  const crc = Module.getValue(crcAt, 'i32') >>> 0;
  Module._free(crcAt);
  return {status, crc};
}

async function open(file, plainReads) {
  self.qxBlob = file;
  // A BYOB reader is looked for again at each open; the tests can ask for
  // none, as where the browser has none.
  if (stream.reader) stream.reader.cancel().catch(() => {});
  stream.reader = null;
  stream.byob = !plainReads;
  if (file.size > 4294967295) return {status: -1, too_large: true};
  const status = await call('qx_open', [file.size]);
  if (status !== OK) return {status};
  return {status: await call('qx_list', [])};
}

async function check(indices, total) {
  const statuses = new Int32Array(indices.length);
  const crcs = new Uint32Array(indices.length);
  let done = 0;
  const tick = ticker();
  onProgress = (size) => {
    done += size;
    if (tick(false)) postMessage({type: 'progress', done, total});
  };
  for (let k = 0; k < indices.length; ++k) {
    const r = await read(indices[k], 0);
    statuses[k] = r.status;
    crcs[k] = r.crc;
  }
  onProgress = null;
  postMessage({type: 'progress', done: total, total});
  return {statuses, crcs};
}

// Each entry's content goes to the page window by window, so that the page
// writes it out as it comes and neither side holds a whole large entry.
async function extract(indices, total) {
  let done = 0;
  const tick = ticker();
  for (const index of indices) {
    postMessage({type: 'file-start', index});
    onData = (bytes) => {
      done += bytes.length;
      postMessage({type: 'chunk', index, data: bytes}, [bytes.buffer]);
      if (tick(false)) postMessage({type: 'progress', done, total});
      return true;
    };
    const r = await read(index, 2);
    onData = null;
    postMessage({type: 'file-end', index, status: r.status, crc: r.crc});
  }
  postMessage({type: 'progress', done: total, total});
  return {};
}

async function content(index) {
  const chunks = [];
  onData = (bytes) => { chunks.push(bytes); return true; };
  const r = await read(index, 1);
  onData = null;
  return {status: r.status, crc: r.crc, blob: new Blob(chunks)};
}

function withString(text, use) {
  const size = Module.lengthBytesUTF8(text) + 1;
  const at = Module._malloc(size);
  Module.stringToUTF8(text, at, size);
  try { return use(at); } finally { Module._free(at); }
}

// Dropped files are seen through the worker's file system (read in slices
// as the writer needs them); the archive comes back as a Blob.
function pack(files, level) {
  const FS = Module.FS;
  const root = '/in' + Date.now();
  FS.mkdir(root);
  FS.mount(Module.WORKERFS, {blobs: files.map((f, i) => ({name: 'f' + i, data: f.file}))}, root);
  const chunks = [];
  const total = files.reduce((sum, f) => sum + f.file.size, 0);
  let done = 0, count = 0;
  const tick = ticker();
  self.qxPackHook = (path, size) => {
    done += size;
    ++count;
    if (tick(false)) postMessage({type: 'progress', done, total});
  };
  onData = (bytes) => { chunks.push(bytes); return true; };
  try {
    let status = Module._qx_pack_begin(level);
    for (let i = 0; status === OK && i < files.length; ++i) {
      status = withString(files[i].path, (path) =>
        withString(root + '/f' + i, (disk) => Module._qx_pack_add(path, disk)));
      if (status !== OK) return {status, path: files[i].path};
    }
    if (status === OK) status = Module._qx_pack_finish();
    postMessage({type: 'progress', done: total, total});
    return {status, count, blob: status === OK ? new Blob(chunks) : null};
  } finally {
    onData = null;
    self.qxPackHook = null;
    FS.unmount(root);
    FS.rmdir(root);
  }
}

const handlers = {
  open: (m) => open(m.file, m.plainReads),
  check: (m) => check(m.indices, m.total),
  extract: (m) => extract(m.indices, m.total),
  content: (m) => content(m.index),
  pack: (m) => pack(m.files, m.level),
};

// One request at a time: the module may not be entered again while it
// waits for a read.
let queue = ready;
self.onmessage = (event) => {
  const m = event.data;
  if (m.type === 'written') return written(m.bytes);  // not queued: the request at hand waits for it
  queue = queue.then(async () => {
    let reply;
    try {
      reply = handlers[m.type] ? await handlers[m.type](m) : {status: INVALID_ARGUMENT};
    } catch (e) {
      reply = {status: -2, error: String(e && e.message || e)};
    }
    postMessage(Object.assign({type: 'done', id: m.id}, reply));
  });
};
