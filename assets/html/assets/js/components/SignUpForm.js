// Creating a new pad: alias, password and its confirmation.
import { Component, register, first } from '../weave/weave.js';

const ALIAS_CHARS = /^[A-Za-z0-9_-]*$/;

export function aliasProblem(alias) {
  return !ALIAS_CHARS.test(alias) || alias.length >= 30;
}

export function formReady(alias, password, confirmation) {
  return !aliasProblem(alias) && alias.length >= 3 && password.length >= 3 && confirmation === password;
}

export class SignUpForm extends Component {
  setup() {
    for (const name of ['alias', 'password', 'confirm']) {
      this.part(name).addEventListener('keyup', () => this.check());
      this.part(name).addEventListener('input', () => this.check());
    }
    this.el.addEventListener('submit', (ev) => {
      ev.preventDefault();
      this.create();
    });
    this.part('to_log_in').addEventListener('click', (ev) => {
      ev.preventDefault();
      first('screens_container').set('screen', 'log_in');
    });
    this.subscribe('ACK_SIGN_UP', this.created);
    this.check();
  }

  focus() {
    setTimeout(() => this.part('alias').focus(), 0);
  }

  check() {
    const alias = this.part('alias').value;
    const password = this.part('password').value;
    const confirmation = this.part('confirm').value;
    this.set('alias_bad', aliasProblem(alias));
    this.set('confirm_bad', confirmation !== '' && confirmation !== password);
    this.part('submit').disabled = !formReady(alias, password, confirmation);
  }

  create() {
    const app = first('app');
    const alias = this.part('alias').value;
    const password = this.part('password').value;
    if (!formReady(alias, password, this.part('confirm').value)) return;
    app.set('alias', alias);
    const sent = app.ws_api.send('SIGN_UP', {
      alias,
      key: password,
      vpn_ip: this.part('vpn_ip').value,
      vpn_port: this.part('vpn_port').value,
    });
    if (!sent) app.notify(app.ws_api.isOpen() ? 'The password holds a character that cannot be sent.' : 'Not connected to the pad.', 'error');
  }

  created(record) {
    const app = first('app');
    for (const name of ['password', 'confirm']) this.part(name).value = '';
    app.set('uid', record.data);
    first('main_screen').set('uid', record.data);
    app.set('connected', true);
    app.ws_api.send('GET_PEERLIST');
  }
}

register('sign_up_form', SignUpForm);
