// The menu of the current chat: one entry, "Delete Contact".
import { Component, register, first } from '../weave/weave.js';

export class PeerMenu extends Component {
  setup() {
    this.set('open', false);
    this.part('toggle').addEventListener('click', (ev) => {
      ev.stopPropagation();
      this.set('open', !this.flag('open'));
    });
    this.part('delete').addEventListener('click', () => {
      this.set('open', false);
      const peer = first('main_screen').currentPeer();
      if (peer) first('peer_list').remove(peer);
    });
    document.addEventListener('click', () => this.set('open', false));
  }
}

register('peer_menu', PeerMenu);
