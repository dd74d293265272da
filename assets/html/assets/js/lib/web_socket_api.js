// The page's link to the pad: requests on the command socket, replies on the
// same socket, chat messages pushed on the event socket.
import { SocketPathError, UnknownMessageTypeError, FrameError } from '../errors.js';

// name: [code, data travels as Base64, allowed before log-in]
const REQUESTS = {
  INIT: [1000, false, true],
  LOG_IN: [1011, true, true],
  SIGN_UP: [1012, true, true],
  GET_PEERLIST: [2000, false, false],
  SEND_MSG: [66, true, false],
  SEARCH_PEERS: [2002, true, false],
  ADD_PEER: [2010, true, false],
  REMOVE_PEER: [2020, true, false],
  CHECK_VPN: [1020, false, true],
  DIE: [1300, true, false],
  KILL: [1301, false, false],
  EXIT: [65535, false, true],
};

// name: [code, data travels as Base64]
const RESPONSES = {
  ACK_INIT: [1001, false],
  ACK_INIT_NEW: [1002, false],
  ACK_LOG_IN: [1011, true],
  ACK_SIGN_UP: [1012, true],
  ACK_ADD_PEER: [2011, false],
  ACK_REMOVE_PEER: [2021, false],
  ACK_CHECK_VPN: [1020, false],
  RECEIVED_PEERLIST: [2001, true],
  FOUND_PEERS: [2003, true],
  RECEIVED_MSG: [66, true],
  ACK_MSG_SENT: [67, false],
  ERR_MSG_SENT: [667, false],
  ERROR: [255, false],
  CLOSE: [1313, false],
};

// Requests whose data carries the user's password: never written to the console.
const SECRET = new Set(['LOG_IN', 'SIGN_UP']);

const RECONNECT_DELAY_MS = 5000;
const RECONNECT_CHECK_MS = 1000;

export class WebSocketAPI {
  // publish(name, record) hands decoded replies and events to the page.
  constructor(listenPath, sendPath, { publish = () => {}, debug = false, onstate = () => {} } = {}) {
    if (!listenPath || !sendPath) throw new SocketPathError(listenPath, sendPath);
    this.listenPath = listenPath;
    this.sendPath = sendPath;
    this.publish = publish;
    this.debug = debug;
    this.onstate = onstate;
    this.listener = null;
    this.sender = null;
    this.connectedOnce = false;
    this.authenticated = false;
    this.reconnectTimer = null;

    // Leaving the page ends the pad's process.
    const sendExit = () => this.send('EXIT');
    window.addEventListener('beforeunload', sendExit);
    window.addEventListener('pagehide', sendExit);
    this.connect();
  }

  // The page's own origin with the WebSocket scheme.
  url(path) {
    return `ws://${window.location.host}${path}`;
  }

  connect() {
    this.listener = new WebSocket(this.url(this.listenPath));
    this.sender = new WebSocket(this.url(this.sendPath));
    for (const sock of [this.listener, this.sender]) {
      sock.onmessage = (ev) => this.receive(ev.data);
      // Sockets replaced by a reconnect are closed quietly.
      const current = () => sock === this.listener || sock === this.sender;
      sock.onclose = () => current() && this.lost();
      sock.onerror = () => current() && this.lost();
      sock.onopen = () => this.onstate(this.isOpen());
    }
    const sender = this.sender;
    sender.addEventListener('open', () => {
      if (this.connectedOnce) return;
      this.connectedOnce = true;
      this.send('INIT');
    });
  }

  isOpen() {
    return !!this.sender && this.sender.readyState === WebSocket.OPEN &&
      !!this.listener && this.listener.readyState === WebSocket.OPEN;
  }

  msgcode(name, table = 'req') {
    const entry = (table === 'resp' ? RESPONSES : REQUESTS)[name];
    if (!entry) throw new UnknownMessageTypeError(name);
    return entry[0];
  }

  msgname(code, table = 'resp') {
    const names = table === 'resp' ? RESPONSES : REQUESTS;
    for (const [name, entry] of Object.entries(names)) if (entry[0] === code) return name;
    throw new UnknownMessageTypeError(code);
  }

  // Sends one request; true when it went out.
  send(name, data = '') {
    if (!this.sender || this.sender.readyState !== WebSocket.OPEN) return false;
    const entry = REQUESTS[name];
    if (!entry) throw new UnknownMessageTypeError(name);
    const [code, base64, open] = entry;
    if (!this.authenticated && !open) {
      console.warn('Authentication required for this request!');
      return false;
    }
    let payload = data;
    if (data !== '' && data !== null && data !== undefined && base64) {
      const text = typeof data === 'object' ? JSON.stringify(data) : String(data);
      try {
        payload = btoa(text); // one byte per character, as the pad reads it
      } catch (e) {
        console.error(`${name} not sent: its data holds a character the pad cannot take`);
        return false;
      }
    }
    const frame = JSON.stringify({ msgtype: code, timestamp: Date.now(), data: payload ?? '' });
    if (this.debug) console.debug('request', name, SECRET.has(name) ? '(data hidden)' : frame);
    this.sender.send(frame);
    return true;
  }

  // One frame from either socket.
  receive(text) {
    let record;
    try {
      record = this.decode(text);
    } catch (e) {
      console.error(e.message);
      return;
    }
    if (this.debug) console.debug('reply', record.name, record);
    this.publish(record.name, record);
  }

  decode(text) {
    let record;
    try {
      record = JSON.parse(text);
    } catch {
      throw new FrameError('frame is not JSON', text);
    }
    if (!record || typeof record !== 'object') throw new FrameError('frame is not a record', text);
    const code = record.msgtype ? record.msgtype : record.event;
    const name = Object.keys(RESPONSES).find((n) => RESPONSES[n][0] === code);
    if (!name) throw new FrameError('No such command / message type', code);
    if (name === 'ACK_LOG_IN' || name === 'ACK_SIGN_UP') this.authenticated = true;
    if (RESPONSES[name][1] && typeof record.data === 'string' && record.data !== '') {
      let decoded;
      try {
        decoded = atob(record.data);
      } catch {
        throw new FrameError('data is not Base64', record.data);
      }
      try {
        record.data = JSON.parse(decoded);
      } catch {
        record.data = decoded;
      }
    }
    record.name = name;
    return record;
  }

  // A socket closed or failed: close both and try again in five seconds.
  lost() {
    this.onstate(false);
    if (this.reconnectTimer) return;
    for (const sock of [this.listener, this.sender]) {
      if (sock && sock.readyState <= WebSocket.OPEN) sock.close();
    }
    console.log('WebSocket is closed. Reconnect will be attempted in 5 seconds.');
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      if (this.isOpen()) return;
      console.log('Reconnecting to WebSocket...');
      this.connect();
      setTimeout(() => {
        if (this.isOpen()) console.log('Connection to WebSocket re-established.');
      }, RECONNECT_CHECK_MS);
    }, RECONNECT_DELAY_MS);
  }
}
