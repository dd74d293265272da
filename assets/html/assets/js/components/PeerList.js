// The contact list, kept in step with the pad's address book.
import { Component, register, first, all } from '../weave/weave.js';

export class PeerList extends Component {
  setup() {
    this.justAdded = null;
    this.subscribe('RECEIVED_PEERLIST', this.rebuild);
    this.subscribe('ACK_ADD_PEER', () => this.reload());
    this.subscribe('ACK_REMOVE_PEER', () => this.reload());
    this.refresh();
  }

  reload() {
    first('app').ws_api.send('GET_PEERLIST');
  }

  refresh() {
    this.set('count', all('peer').length);
  }

  rebuild(record) {
    const app = first('app');
    const main = first('main_screen');
    const current = main.get('peer_uid');
    for (const peer of all('peer')) peer.destroy();
    const book = record.data && typeof record.data === 'object' ? record.data.addressbook : null;
    for (const entry of Array.isArray(book) ? book : []) {
      const uid = String(entry.padaddress ?? '');
      app.addContact(String(entry.alias ?? ''), uid);
    }
    this.refresh();
    this.show(true);
    const added = this.justAdded && app.peerFor(this.justAdded);
    this.justAdded = null;
    if (added) main.select(added);
    else if (current) app.peerFor(current)?.set('current', true);
  }

  show(visible) {
    this.el.hidden = !visible;
  }

  // Adds a found pad, unless it is a contact already (a sender that is not a
  // contact has its address as alias and can still be added).
  add(alias, uid) {
    const chat = first('app').chatFor(uid);
    if (chat && chat.get('peer_alias') !== uid) return false;
    this.justAdded = uid;
    return first('app').ws_api.send('ADD_PEER', { alias, padaddress: uid });
  }

  remove(peer) {
    const alias = peer.get('alias');
    const uid = peer.get('uid');
    if (!window.confirm('Are you sure you want to remove ' + alias + ' from your contacts?')) return;
    first('app').ws_api.send('REMOVE_PEER', { padaddress: uid, alias });
    const main = first('main_screen');
    if (main.get('peer_uid') === uid) main.clear();
    first('app').chatFor(uid)?.destroy();
  }
}

register('peer_list', PeerList);
