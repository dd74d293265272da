// Shows one screen at a time: log_in, sign_up, settings or main.
import { Component, register, first } from '../weave/weave.js';

const INIT_DELAY_MS = 200;

export class ScreensContainer extends Component {
  setup() {
    if (!this.get('screen')) this.set('screen', 'log_in');
    this.subscribe('ACK_INIT_NEW', () => this.set('screen', 'sign_up'));
    // The first INIT may have gone out before this point or not at all (socket
    // still opening): ask again once the screens are ready.
    setTimeout(() => first('app').ws_api.send('INIT'), INIT_DELAY_MS);
  }

  changed(name, old, value) {
    if (name !== 'screen') return;
    first('app').log('screen', old, '->', value);
    if (value === 'settings') first('settings').open();
    if (value === 'log_in') first('log_in_form').focus();
    if (value === 'sign_up') first('sign_up_form').focus();
  }
}

register('screens_container', ScreensContainer);
