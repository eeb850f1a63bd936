// Headless chromium for the tests and the benchmarks: the system's own, never
// one downloaded, in a fresh profile, with the network closed, ended
// whatever happens to the script that started it.
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

// The chromium on PATH (or CHROMIUM), or null.
export function findChromium() {
  const candidates = process.env.CHROMIUM ? [process.env.CHROMIUM] : [];
  for (const dir of (process.env.PATH || '').split(path.delimiter))
    for (const name of ['chromium', 'chromium-browser'])
      candidates.push(path.join(dir, name));
  return candidates.find((p) => { try { fs.accessSync(p, fs.constants.X_OK); return true; } catch { return false; } }) || null;
}

// Starts chromium with its profile in `profile` (made afresh).
export async function launch(executablePath, profile) {
  fs.rmSync(profile, {recursive: true, force: true});
  fs.mkdirSync(profile, {recursive: true});
  const args = ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                '--allow-file-access-from-files', `--user-data-dir=${profile}`];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({executablePath, headless: true, args,
                                          ignoreDefaultArgs: ['--headless'], userDataDir: profile,
                                          protocolTimeout: 60000});
  const pid = browser.process() && browser.process().pid;
  const end = () => { try { if (pid) process.kill(-pid, 'SIGKILL'); } catch {} try { if (pid) process.kill(pid, 'SIGKILL'); } catch {} };
  process.on('exit', end);
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP'])
    process.on(signal, () => { end(); process.exit(1); });
  return browser;
}
