// One search result; a click adds it to the contacts.
import { Component, register, first } from '../weave/weave.js';
import { paintAvatar } from '../lib/avatar.js';

export class FoundPeer extends Component {
  setup() {
    this.part('alias').textContent = this.get('alias');
    this.part('uid').textContent = this.get('uid');
    this.el.title = 'Add ' + this.get('alias') + ' to your contacts';
    paintAvatar(this.part('avatar'), this.get('alias'), this.get('uid'));
    this.el.addEventListener('click', () => first('peer_search').picked(this));
    this.el.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' || ev.key === ' ') {
        ev.preventDefault();
        first('peer_search').picked(this);
      }
    });
  }
}

register('found_peer', FoundPeer);
