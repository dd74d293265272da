// Searching the directory for pads; results replace the contact list.
import { Component, register, first, create, all } from '../weave/weave.js';

const MIN_QUERY = 3;
const QUIET_MS = 500;

export class PeerSearch extends Component {
  setup() {
    this.previousQuery = '';
    this.lastKeyUp = null;
    this.part('form').addEventListener('submit', (ev) => ev.preventDefault());
    this.part('query').addEventListener('keyup', () => this.typed());
    this.subscribe('FOUND_PEERS', this.found);
  }

  // Each key release: clear the results; a query of three or more characters
  // that differs from the previous one goes out at once after a quiet spell,
  // else half a second later.
  typed() {
    const query = this.part('query').value;
    const now = Date.now();
    const quiet = this.lastKeyUp !== null && now - this.lastKeyUp > QUIET_MS;
    this.lastKeyUp = now;
    const previous = this.previousQuery;
    this.previousQuery = query;
    this.clearResults();
    if (query.length < MIN_QUERY || query === previous) return;
    if (quiet) this.search(query);
    else setTimeout(() => this.search(query), QUIET_MS);
  }

  search(query) {
    first('app').ws_api.send('SEARCH_PEERS', query);
  }

  clearResults() {
    for (const found of all('found_peer')) found.destroy();
    this.set('results', false);
    first('peer_list').show(true);
  }

  found(record) {
    this.clearResults();
    const book = record.data && typeof record.data === 'object' ? record.data.addressbook : null;
    if (!Array.isArray(book) || !book.length || !book[0] || !book[0].alias) return;
    first('peer_list').show(false);
    for (const entry of book) {
      create('found_peer', { alias: String(entry.alias ?? ''), uid: String(entry.padaddress ?? '') }, this.part('results'));
    }
    this.set('results', true);
  }

  // A found pad was picked.
  picked(found) {
    first('peer_list').add(found.get('alias'), found.get('uid'));
    this.clearResults();
    this.part('query').value = '';
    this.previousQuery = '';
  }
}

register('peer_search', PeerSearch);
