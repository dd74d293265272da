// A stand-in pad for the page-only tests: serves the web client's files over
// HTTP and answers the command socket "/wsapi" and the event socket "/events"
// the way the pad does (status gating, reply codes, Base64 data), while
// recording every request for the tests to inspect.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const WEB_ROOT = path.resolve(HERE, '../../assets/html');

const MIME = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png', '.ico': 'image/x-icon', '.json': 'application/json',
};

const OFFLINE = 0, INIT = 1, NOCONFIG = 2, ONLINE = 10;

// ---- a small RFC 6455 server side ----------------------------------------

const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function encodeFrame(opcode, payload) {
  const len = payload.length;
  let head;
  if (len < 126) head = Buffer.from([0x80 | opcode, len]);
  else if (len < 65536) { head = Buffer.alloc(4); head[0] = 0x80 | opcode; head[1] = 126; head.writeUInt16BE(len, 2); }
  else { head = Buffer.alloc(10); head[0] = 0x80 | opcode; head[1] = 127; head.writeBigUInt64BE(BigInt(len), 2); }
  return Buffer.concat([head, payload]);
}

// Takes whole frames off the front of buf: [{fin, opcode, payload}], rest.
export function decodeFrames(buf) {
  const frames = [];
  for (;;) {
    if (buf.length < 2) break;
    const fin = (buf[0] & 0x80) !== 0;
    const opcode = buf[0] & 0x0f;
    const masked = (buf[1] & 0x80) !== 0;
    let len = buf[1] & 0x7f;
    let at = 2;
    if (len === 126) { if (buf.length < 4) break; len = buf.readUInt16BE(2); at = 4; }
    else if (len === 127) { if (buf.length < 10) break; len = Number(buf.readBigUInt64BE(2)); at = 10; }
    const maskAt = at;
    if (masked) at += 4;
    if (buf.length < at + len) break;
    const payload = Buffer.from(buf.subarray(at, at + len));
    if (masked) for (let i = 0; i < len; i++) payload[i] ^= buf[maskAt + (i % 4)];
    frames.push({ fin, opcode, payload });
    buf = buf.subarray(at + len);
  }
  return { frames, rest: buf };
}

class WsConnection {
  constructor(socket, onMessage, onClose) {
    this.socket = socket;
    this.open = true;
    let buf = Buffer.alloc(0);
    let parts = [];
    let partType = 1;
    socket.on('data', (chunk) => {
      const { frames, rest } = decodeFrames(Buffer.concat([buf, chunk]));
      buf = rest;
      for (const f of frames) {
        if (f.opcode === 8) { this.close(); continue; }
        if (f.opcode === 9) { this.write(10, f.payload); continue; }
        if (f.opcode === 10) continue;
        if (f.opcode !== 0) partType = f.opcode;
        parts.push(f.payload);
        if (!f.fin) continue;
        const whole = Buffer.concat(parts);
        parts = [];
        onMessage(whole.toString('utf8'), partType === 2);
      }
    });
    const ended = () => { if (this.open) { this.open = false; onClose(); } else onClose(); };
    socket.on('close', ended);
    socket.on('error', () => socket.destroy());
  }
  write(opcode, payload) { if (this.open && !this.socket.destroyed) this.socket.write(encodeFrame(opcode, payload)); }
  sendText(text, binary = false) { this.write(binary ? 2 : 1, Buffer.from(text, 'utf8')); }
  close() {
    if (!this.open) return;
    this.write(8, Buffer.from([0x03, 0xe8]));
    this.open = false;
    this.socket.end();
  }
  kill() { this.open = false; this.socket.destroy(); }
}

function acceptUpgrade(req, socket) {
  const key = req.headers['sec-websocket-key'];
  if (!key || String(req.headers.upgrade).toLowerCase() !== 'websocket') {
    socket.end('HTTP/1.1 400 Bad Request\r\n\r\n');
    return false;
  }
  // Same-origin only: the page is served from this very host and port.
  const origin = req.headers.origin;
  if (origin) {
    let host = '';
    try { host = new URL(origin).host; } catch { /* refused below */ }
    if (host.toLowerCase() !== String(req.headers.host).toLowerCase()) {
      socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
      return false;
    }
  }
  const accept = crypto.createHash('sha1').update(key + WS_GUID).digest('base64');
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  return true;
}

// ---- the pad's side of the conversation ------------------------------------

const b64 = (text) => Buffer.from(text, 'latin1').toString('base64');
const unb64 = (text) => Buffer.from(String(text), 'base64').toString('latin1');
const nowSeconds = () => Math.floor(Date.now() / 1000);

export class FakePad {
  constructor({ configured = true, alias = 'alice', password = 'secret', address = 'FakeOwnPadAddress1111111111111111111111111', directory = [], contacts = [] } = {}) {
    this.status = configured ? OFFLINE : NOCONFIG;
    this.alias = alias;
    this.password = configured ? password : null;
    this.address = address;
    this.directory = directory;
    this.contacts = contacts.slice();
    this.deliver = true;
    this.requests = [];      // {code, data (decoded), raw (frame text), binary}
    this.exits = 0;
    this.commandSockets = new Set();
    this.eventSockets = new Set();
    this.waiters = [];
  }

  async start(port = 0) {
    this.server = http.createServer((req, res) => this.serveFile(req, res));
    this.server.on('upgrade', (req, socket) => this.upgrade(req, socket));
    await new Promise((resolve) => this.server.listen(port, '127.0.0.1', resolve));
    this.baseUrl = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  async stop() {
    for (const c of [...this.commandSockets, ...this.eventSockets]) c.kill();
    await new Promise((resolve) => this.server.close(resolve));
  }

  async serveFile(req, res) {
    const url = new URL(req.url, 'http://x');
    let rel = decodeURIComponent(url.pathname);
    if (rel === '/') rel = '/index.html';
    const file = path.resolve(WEB_ROOT, '.' + rel);
    if (!file.startsWith(WEB_ROOT + path.sep)) { res.writeHead(404).end(); return; }
    try {
      const body = await fs.readFile(file);
      res.writeHead(200, { 'Content-Type': MIME[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(404).end('not found');
    }
  }

  upgrade(req, socket) {
    const route = new URL(req.url, 'http://x').pathname;
    if (route !== '/wsapi' && route !== '/events') { socket.end('HTTP/1.1 404 Not Found\r\n\r\n'); return; }
    if (!acceptUpgrade(req, socket)) return;
    if (route === '/events') {
      // The page never writes here; the connection only carries pushed messages.
      const conn = new WsConnection(socket, () => {}, () => this.eventSockets.delete(conn));
      this.eventSockets.add(conn);
    } else {
      const conn = new WsConnection(socket, (text, binary) => this.command(conn, text, binary), () => this.commandSockets.delete(conn));
      this.commandSockets.add(conn);
    }
    this.notify();
  }

  // Status gating: which requests pass in which state.
  gate(code) {
    switch (this.status) {
      case OFFLINE:
        if (code === 1000) { this.status = INIT; return code; }
        return code === 1011 || code === 65535 ? code : 65000;
      case INIT: return [1000, 1011, 65535].includes(code) ? code : 65000;
      case NOCONFIG: return [1000, 1012, 65535].includes(code) ? code : 65000;
      case ONLINE:
        if (code === 1000) this.status = INIT;
        return code;
      default: return 65000;
    }
  }

  decodeRecord(data) {
    try { return JSON.parse(unb64(data)); } catch { return {}; }
  }

  command(conn, text, binary) {
    let req;
    try { req = JSON.parse(text); } catch { conn.close(); return; }
    const code = req.msgtype;
    const entry = { code, raw: text, binary, data: req.data, timestamp: req.timestamp };
    if ([66, 1011, 1012, 2010, 2020, 1300].includes(code)) entry.record = this.decodeRecord(req.data);
    if (code === 2002) entry.query = unb64(req.data);
    this.requests.push(entry);
    this.notify();

    const reply = (msgtype, data = '') => conn.sendText(JSON.stringify({ msgtype, timestamp: nowSeconds(), data }), binary);
    switch (this.gate(code)) {
      case 1000: return reply(this.status === NOCONFIG ? 1002 : 1001);
      case 1011:
        if (this.password !== null && entry.record.password === this.password) {
          this.status = ONLINE;
          return reply(1011, b64(this.address));
        }
        return reply(255);
      case 1012:
        this.alias = entry.record.alias;
        this.password = entry.record.key;
        this.status = ONLINE;
        return reply(1012, b64(this.address));
      case 66: return reply(this.deliver ? 67 : 667);
      case 2000: return reply(2001, b64(JSON.stringify({ addressbook: this.contacts.length ? this.contacts : null })));
      case 2002: {
        const q = entry.query.toLowerCase();
        const found = this.directory.filter((p) => p.alias.toLowerCase().includes(q));
        return reply(2003, b64(JSON.stringify({ addressbook: found })));
      }
      case 2010:
        if (!this.contacts.some((c) => c.padaddress === entry.record.padaddress)) {
          this.contacts.push({ alias: entry.record.alias, padaddress: entry.record.padaddress });
        }
        return reply(2011);
      case 2020:
        this.contacts = this.contacts.filter((c) => c.padaddress !== entry.record.padaddress);
        return reply(2021);
      case 1300:
      case 1301: return reply(1313);
      case 65535:
        // The real pad ends its process here; the stand-in drops the socket.
        this.exits++;
        this.notify();
        return conn.kill();
      default: return reply(255);
    }
  }

  // Pushes one chat message to one event socket, as a peer's message would arrive.
  pushMessage(padaddress, text) {
    const conn = [...this.eventSockets].find((c) => c.open);
    if (!conn) throw new Error('no event socket is open');
    const data = b64(JSON.stringify({ padaddress, text }));
    conn.sendText(JSON.stringify({ event: 66, timestamp: nowSeconds(), data }));
  }

  // Drops every socket, as a pad that went away would.
  dropSockets() {
    for (const c of [...this.commandSockets, ...this.eventSockets]) c.kill();
  }

  requestsOf(code) { return this.requests.filter((r) => r.code === code); }

  notify() {
    const still = [];
    for (const w of this.waiters) { if (w.test()) w.resolve(); else still.push(w); }
    this.waiters = still;
  }

  // Resolves once test() holds; rejects after timeoutMs.
  waitFor(test, timeoutMs = 5000, what = 'condition') {
    if (test()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const w = { test, resolve: () => { clearTimeout(timer); resolve(); } };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error('timed out waiting for ' + what));
      }, timeoutMs);
      this.waiters.push(w);
    });
  }

  waitForRequest(code, count = 1, timeoutMs = 5000) {
    return this.waitFor(() => this.requestsOf(code).length >= count, timeoutMs, `request ${code} x${count}`);
  }
}

export async function startFakePad(options = {}) {
  return new FakePad(options).start();
}

// Run by hand for a look in a browser: node fake_pad.mjs [port]
if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const pad = new FakePad({
    directory: [{ alias: 'bobby', padaddress: 'BobPadAddress22222222222222222222222222222' }],
    contacts: [{ alias: 'carol', padaddress: 'CarolPad44444444444444444444444444444444' }],
  });
  await pad.start(Number(process.argv[2] || 8080));
  console.log('fake pad on', pad.baseUrl, '(password "secret")');
}
