// One contact: alias, address, unread counter and a remove button.
import { Component, register, first } from '../weave/weave.js';
import { paintAvatar } from '../lib/avatar.js';

export class Peer extends Component {
  setup() {
    this.render();
    this.part('select').addEventListener('click', () => first('main_screen').select(this));
    this.part('remove').addEventListener('click', (ev) => {
      ev.stopPropagation();
      first('peer_list').remove(this);
    });
    this.subscribe('RECEIVED_MSG', this.count);
  }

  changed(name) {
    if (name === 'alias' || name === 'uid' || name === 'counter') this.render();
  }

  render() {
    this.part('alias').textContent = this.get('alias');
    this.part('uid').textContent = this.flag('unknown') ? 'Not in your contacts' : this.get('uid');
    this.part('select').title = this.get('uid');
    this.part('counter').textContent = this.get('counter');
    paintAvatar(this.part('avatar'), this.get('alias'), this.get('uid'));
  }

  // A message from this peer while its chat is not the current one.
  count(record) {
    if (first('app').screen !== 'main') return;
    if (record.data?.padaddress !== this.get('uid') || this.flag('current')) return;
    this.set('counter', Number(this.get('counter') || 0) + 1);
    this.set('unread', true);
  }

  clearUnread() {
    this.set('counter', 0);
    this.set('unread', false);
  }
}

register('peer', Peer);
