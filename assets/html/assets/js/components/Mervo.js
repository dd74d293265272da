// The app root: owns the link to the pad, the user's identity, the layout and
// the placing of incoming chat messages.
import { Component, register, bus, create, first, all } from '../weave/weave.js';
import { WebSocketAPI } from '../lib/web_socket_api.js';
import { unescapeText } from '../lib/text_escape.js';

const NARROW = '(max-width: 900px)';
const NOTIFICATION_MS = 6000;

export class Mervo extends Component {
  setup() {
    this.debug = !!new URLSearchParams(window.location.search).get('debug');
    this.set('socket', 'connecting');
    this.ws_api = new WebSocketAPI('/events', '/wsapi', {
      debug: this.debug,
      publish: (name, record) => bus.publish(name, record),
      onstate: (open) => this.set('socket', open ? 'open' : 'closed'),
    });
    this.subscribe('RECEIVED_MSG', this.placeMessage);

    const narrow = window.matchMedia(NARROW);
    const follow = () => this.set('layout', narrow.matches ? 'narrow' : 'wide');
    narrow.addEventListener('change', follow);
    follow();
  }

  changed(name, _old, value) {
    if (name === 'connected' && value === 'true') first('screens_container').set('screen', 'main');
    if (name === 'alias' || name === 'uid') first('main_screen')?.showIdentity(this.get('alias'), this.get('uid'));
  }

  log(...args) {
    if (this.debug) console.debug(...args);
  }

  get screen() {
    return first('screens_container')?.get('screen');
  }

  // A short box in the notification area; kind is "error" or "info".
  notify(text, kind = 'info') {
    const box = create('notification', { kind }, this.part('notifications'));
    box.part('text').textContent = text;
    return box;
  }

  peerFor(uid) {
    return all('peer').find((p) => p.get('uid') === uid) || null;
  }

  chatFor(uid) {
    return all('chat').find((c) => c.get('peer_uid') === uid) || null;
  }

  // One contact entry, and its chat when none exists yet.
  addContact(alias, uid, unknown = false) {
    const list = first('peer_list');
    const peer = create('peer', { alias, uid, unknown, current: false, online: false, unread: false, counter: 0 }, list.part('peers'));
    const chat = this.chatFor(uid);
    if (!chat) create('chat', { peer_uid: uid, peer_alias: alias, current: false }, first('main_screen').part('chats'));
    else if (!unknown) chat.set('peer_alias', alias);
    list.refresh();
    return peer;
  }

  // Chat messages are shown only while the main screen is up.
  placeMessage(record) {
    if (this.screen !== 'main') return;
    const msg = record.data || {};
    const uid = String(msg.padaddress || '');
    if (!uid) return;
    if (!this.peerFor(uid)) this.addContact(uid, uid, true);
    const chat = this.chatFor(uid);
    const item = chat.addMessage(uid, unescapeText(msg.text ?? ''), record.timestamp);
    item.el.scrollIntoView({ block: 'nearest' });
    first('message_form')?.focus();
  }
}

// One notification box with its close button.
export class Notification extends Component {
  setup() {
    this.part('close').addEventListener('click', () => this.destroy());
    this.timer = setTimeout(() => this.destroy(), NOTIFICATION_MS);
  }
}

register('app', Mervo);
register('notification', Notification);
