// Starts real mervo-directory and mervo-pad processes on loopback for the
// end-to-end browser tests, and makes sure every one of them is gone again.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';

export const PAD_BIN = process.env.MERVO_PAD_BIN || '';
export const DIRECTORY_BIN = process.env.MERVO_DIRECTORY_BIN || '';

// The pads look for their directory here; it is built into the program.
export const DIRECTORY_HOST = '127.0.0.1';
export const DIRECTORY_PORT = 8020;
export const DIRECTORY_URL = `http://${DIRECTORY_HOST}:${DIRECTORY_PORT}/mervo-pad/`;
// Each pad gets its own loopback address from this pool and listens for peers there.
export const PEER_POOL = '127.0.40.0/24';

const START_TIMEOUT_MS = 20000;
const STOP_TIMEOUT_MS = 5000;
const PORT_FREE_TIMEOUT_MS = 120000;

// Why the end-to-end tests cannot run, or '' when they can.
export function missingBinaries() {
  for (const [name, bin] of [['MERVO_PAD_BIN', PAD_BIN], ['MERVO_DIRECTORY_BIN', DIRECTORY_BIN]]) {
    if (!bin) return `${name} is not set (run the tests through ctest after building mervo-pad and mervo-directory)`;
    if (!fs.existsSync(bin)) return `${bin} does not exist: build mervo-pad and mervo-directory first`;
  }
  return '';
}

export function tempFolder(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Resolves true when something accepts TCP connections on host:port.
export function portOpen(host, port, timeoutMs = 500) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    const done = (open) => { socket.destroy(); resolve(open); };
    socket.setTimeout(timeoutMs, () => done(false));
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
  });
}

// A loopback port nobody listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls test() until it holds; throws after timeoutMs.
export async function waitUntil(test, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await test()) return;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(100);
  }
}

// One child process with its output kept, for failure messages.
export class Child {
  constructor(name, bin, args, { env = {}, cwd, detached = false } = {}) {
    this.name = name;
    this.output = '';
    this.exit = null; // {code, signal} once it ended
    this.proc = spawn(bin, args, { env: { ...process.env, ...env }, cwd, detached, stdio: ['ignore', 'pipe', 'pipe'] });
    this.pid = this.proc.pid;
    const keep = (chunk) => { this.output += chunk.toString('utf8'); };
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
    this.exited = new Promise((resolve) => {
      this.proc.once('exit', (code, signal) => { this.exit = { code, signal }; resolve(this.exit); });
      this.proc.once('error', (err) => { this.output += String(err); this.exit = { code: -1, signal: null }; resolve(this.exit); });
    });
    live.add(this);
    this.exited.then(() => live.delete(this));
  }

  get running() { return this.exit === null; }

  // Resolves with the exit once the process ended; throws after timeoutMs.
  async waitExit(timeoutMs, what = `${this.name} to end`) {
    let timer;
    const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out after ${timeoutMs} ms waiting for ${what}\n${this.tail()}`)), timeoutMs); });
    try {
      return await Promise.race([this.exited, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  // SIGTERM, then SIGKILL when it does not go.
  async stop() {
    if (!this.running) return this.exit;
    this.proc.kill('SIGTERM');
    try {
      return await this.waitExit(STOP_TIMEOUT_MS);
    } catch {
      this.proc.kill('SIGKILL');
      return this.exited;
    }
  }

  tail(lines = 40) {
    return `--- last output of ${this.name} ---\n` + this.output.split('\n').slice(-lines).join('\n');
  }
}

// Every child still running; the process-exit hook below ends them.
const live = new Set();
process.on('exit', () => { for (const c of live) { try { c.proc.kill('SIGKILL'); } catch { /* already gone */ } } });

export async function stopAll(children) {
  await Promise.all(children.filter(Boolean).map((c) => c.stop()));
}

// The real directory service on 127.0.0.1:8020 with a fresh database.
export async function startDirectory(folder) {
  // Other test runs on this machine may hold the port for a while.
  await waitUntil(async () => !(await portOpen(DIRECTORY_HOST, DIRECTORY_PORT)), PORT_FREE_TIMEOUT_MS,
    `${DIRECTORY_HOST}:${DIRECTORY_PORT} to be free (is another directory running?)`);
  const dir = new Child('mervo-directory', DIRECTORY_BIN, [
    '--listen', `${DIRECTORY_HOST}:${DIRECTORY_PORT}`, '--db', path.join(folder, 'd.db'), '--pool', PEER_POOL,
  ]);
  await waitUntil(async () => {
    if (!dir.running) throw new Error(`mervo-directory ended: ${JSON.stringify(dir.exit)}\n${dir.tail()}`);
    return portOpen(DIRECTORY_HOST, DIRECTORY_PORT);
  }, START_TIMEOUT_MS, 'mervo-directory to listen');
  return dir;
}

const CRLF = '\r\n';

// A pad's own configuration home: XDG_CONFIG_HOME/mervo-pad holds its files.
export class PadHome {
  constructor(name) {
    this.name = name;
    this.xdg = tempFolder(`mervo-${name}-`);
    this.folder = path.join(this.xdg, 'mervo-pad');
  }

  get configFile() { return path.join(this.folder, 'mervo-pad.conf'); }

  // The page of this pad is served on 127.0.0.1:port: the default file says so
  // for a pad without configuration, the configuration file for a created one.
  useWebPort(port) {
    fs.mkdirSync(this.folder, { recursive: true, mode: 0o700 });
    // A key missing from the default file is empty, not its built-in value: name them all.
    const defaults = [
      '[mynode]', 'AddressBookFolder = nodes.ab', 'IpAddressAndPort = :2000',
      `WebClientHostAndPort = 127.0.0.1:${port}`, `DnsUrl = ${DIRECTORY_URL}`,
    ];
    fs.writeFileSync(path.join(this.folder, 'mervo-pad.conf.default'), defaults.join(CRLF) + CRLF);
    if (fs.existsSync(this.configFile)) {
      const text = fs.readFileSync(this.configFile, 'latin1');
      const changed = text.replace(/^(WebClientHostAndPort\s*=\s*).*$/m, (_, key) => `${key}127.0.0.1:${port}\r`);
      if (changed === text && !/^WebClientHostAndPort\s*=/m.test(text)) throw new Error('no WebClientHostAndPort line in ' + this.configFile);
      fs.writeFileSync(this.configFile, changed, 'latin1');
    }
  }

  // One setting of the pad's configuration file, '' when absent.
  setting(key) {
    const text = fs.readFileSync(this.configFile, 'latin1');
    const match = text.match(new RegExp(`^${key}\\s*=\\s*(.*?)\\r?$`, 'm'));
    return match ? match[1].replace(/^"(.*)"$/, '$1') : '';
  }

  remove() {
    fs.rmSync(this.xdg, { recursive: true, force: true });
  }
}

// A real pad without the tunnel, serving its page on its own port.
export async function startPad(home, { port } = {}) {
  const webPort = port || await freePort();
  home.useWebPort(webPort);
  const pad = new Child(`mervo-pad ${home.name}`, PAD_BIN, ['-no-vpn', '-noui', '-debug'], {
    env: { XDG_CONFIG_HOME: home.xdg },
  });
  pad.home = home;
  pad.port = webPort;
  pad.baseUrl = `http://127.0.0.1:${webPort}`;
  await waitUntil(async () => {
    if (!pad.running) throw new Error(`${pad.name} ended: ${JSON.stringify(pad.exit)}\n${pad.tail()}`);
    return portOpen('127.0.0.1', webPort);
  }, START_TIMEOUT_MS, `${pad.name} to serve its page`);
  return pad;
}

// Whether process pid is alive and is the one that started at startTime.
export function processAlive(pid, startTime) {
  try {
    return processStartTime(pid) === startTime;
  } catch {
    return false;
  }
}

// The start time field of /proc/pid/stat (clock ticks since boot).
export function processStartTime(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return fields[19];
}

// Every process below pid, as [{pid, startTime, command}].
export function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const parent = Number(fields[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push({ pid: Number(entry), startTime: fields[19], command: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch { /* ended while we looked */ }
  }
  const found = [];
  const walk = (p) => { for (const c of children.get(p) || []) { found.push(c); walk(c.pid); } };
  walk(pid);
  return found;
}
