// The own alias and address, and four on/off switches kept in cookies.
import { Component, register, first } from '../weave/weave.js';
import { readSwitch, writeSwitch } from '../lib/cookies.js';
import { paintAvatar } from '../lib/avatar.js';

export const SWITCHES = ['chat_length_10_msg', 'frequent_key_rotation', 'advanced_encryption', 'custom_vpn'];

export class Settings extends Component {
  setup() {
    this.el.addEventListener('submit', (ev) => {
      ev.preventDefault();
      this.save();
    });
    this.part('close').addEventListener('click', () => this.close());
    this.part('close_bottom').addEventListener('click', () => this.close());
    this.part('copy').addEventListener('click', () => this.copyAddress());
  }

  open() {
    const app = first('app');
    this.part('alias').textContent = app.get('alias');
    this.part('uid').textContent = app.get('uid');
    paintAvatar(this.part('avatar'), app.get('alias'), app.get('uid'));
    for (const name of SWITCHES) this.el.querySelector(`input[name="${name}"]`).checked = readSwitch(name);
  }

  save() {
    for (const name of SWITCHES) writeSwitch(name, this.el.querySelector(`input[name="${name}"]`).checked);
    first('app').notify('Settings saved.', 'info');
  }

  close() {
    first('screens_container').set('screen', 'main');
  }

  async copyAddress() {
    const uid = first('app').get('uid');
    try {
      await navigator.clipboard.writeText(uid);
      first('app').notify('Address copied.', 'info');
    } catch {
      const range = document.createRange();
      range.selectNodeContents(this.part('uid'));
      window.getSelection().removeAllRanges();
      window.getSelection().addRange(range);
    }
  }
}

register('settings', Settings);
