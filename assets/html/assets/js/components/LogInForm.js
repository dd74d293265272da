// Alias and password, and the sign-in button.
import { Component, register, first } from '../weave/weave.js';

export class LogInForm extends Component {
  setup() {
    this.el.addEventListener('submit', (ev) => {
      ev.preventDefault();
      this.signIn();
    });
    this.part('to_sign_up').addEventListener('click', (ev) => {
      ev.preventDefault();
      first('screens_container').set('screen', 'sign_up');
    });
    this.subscribe('ACK_LOG_IN', this.signedIn);
    this.subscribe('ERROR', this.failed);
    this.focus();
  }

  focus() {
    setTimeout(() => this.part('alias').focus(), 0);
  }

  signIn() {
    const app = first('app');
    const alias = this.part('alias').value.trim();
    const password = this.part('password').value;
    app.set('alias', alias);
    this.set('busy', true);
    this.part('submit').disabled = true;
    if (!app.ws_api.send('LOG_IN', { alias, password })) {
      this.unlock();
      app.notify(app.ws_api.isOpen() ? 'The password holds a character that cannot be sent.' : 'Not connected to the pad.', 'error');
    }
  }

  unlock() {
    this.set('busy', false);
    this.part('submit').disabled = false;
  }

  signedIn(record) {
    const app = first('app');
    this.part('password').value = '';
    this.unlock();
    app.set('uid', record.data);
    first('main_screen').set('uid', record.data);
    app.set('connected', true);
    app.ws_api.send('GET_PEERLIST');
  }

  failed() {
    first('app').notify('Cannot sign in: wrong alias or password.', 'error');
    this.unlock();
  }
}

register('log_in_form', LogInForm);
