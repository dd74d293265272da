// The chat screen: contacts on one side, the current chat on the other, and a
// header that names the current peer.
import { Component, register, first, all } from '../weave/weave.js';
import { paintAvatar } from '../lib/avatar.js';

const FOCUS_DELAY_MS = 500;

export class MainScreen extends Component {
  setup() {
    this.set('peer', false);
    this.set('pane', 'list');
    this.set('peer_uid', '');
    this.subscribe('ERR_MSG_SENT', () => this.markUndelivered());
    this.subscribe('CLOSE', () => window.location.reload());
    this.part('back').addEventListener('click', () => this.set('pane', 'list'));
    this.part('open_settings').addEventListener('click', () => first('screens_container').set('screen', 'settings'));
  }

  showIdentity(alias, uid) {
    this.part('my_alias').textContent = alias || 'Me';
    this.part('my_uid').textContent = uid || '';
    this.part('my_uid').title = uid || '';
    paintAvatar(this.part('my_avatar'), alias, uid);
  }

  currentChat() {
    return all('chat').find((c) => c.flag('current')) || null;
  }

  currentPeer() {
    return all('peer').find((p) => p.flag('current')) || null;
  }

  // Makes one contact current and shows its chat.
  select(peer) {
    const uid = peer.get('uid');
    const previous = this.get('peer_uid');
    for (const p of all('peer')) p.set('current', p === peer);
    peer.clearUnread();
    for (const chat of all('chat')) chat.set('current', chat.get('peer_uid') === uid);
    this.part('peer_alias').textContent = peer.get('alias');
    this.part('peer_uid').textContent = uid;
    this.part('peer_uid').title = uid;
    this.part('peer_status').textContent = peer.flag('online') ? 'ONLINE' : 'OFFLINE';
    paintAvatar(this.part('peer_avatar'), peer.get('alias'), uid);
    first('message_form').attach(previous, uid);
    this.set('peer_uid', uid);
    this.set('peer', true);
    this.set('pane', 'chat');
    this.currentChat()?.scrollToEnd();
    setTimeout(() => first('message_form').focus(), FOCUS_DELAY_MS);
  }

  // No chat shown: the placeholder takes its place and the header is empty.
  clear() {
    const uid = this.get('peer_uid');
    if (uid) first('message_form').attach(uid, '');
    for (const chat of all('chat')) chat.set('current', false);
    for (const p of all('peer')) p.set('current', false);
    for (const name of ['peer_alias', 'peer_uid', 'peer_status']) this.part(name).textContent = '';
    this.set('peer_uid', '');
    this.set('peer', false);
    this.set('pane', 'list');
  }

  markUndelivered() {
    this.currentChat()?.lastOwnMessage()?.set('undelivered', true);
  }
}

register('main_screen', MainScreen);
