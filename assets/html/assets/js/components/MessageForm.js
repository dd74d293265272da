// The message input: sends chat text and slash commands, keeps a draft per chat.
import { Component, register, first } from '../weave/weave.js';
import { escapeText } from '../lib/text_escape.js';

const MAX_ROWS_PX = 140;

export class MessageForm extends Component {
  setup() {
    this.drafts = new Map();
    const input = this.part('input');
    this.el.addEventListener('submit', (ev) => {
      ev.preventDefault();
      this.submit();
    });
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
        ev.preventDefault();
        this.submit();
      }
    });
    input.addEventListener('input', () => this.fit());
  }

  // Saves the draft of the chat left and restores the one of the chat shown.
  attach(previousUid, uid) {
    const input = this.part('input');
    if (previousUid) this.drafts.set(previousUid, input.value);
    input.value = (uid && this.drafts.get(uid)) || '';
    this.fit();
  }

  focus() {
    if (!this.el.hidden) this.part('input').focus();
  }

  fit() {
    const input = this.part('input');
    input.style.height = 'auto';
    input.style.height = Math.min(input.scrollHeight, MAX_ROWS_PX) + 'px';
  }

  submit() {
    const input = this.part('input');
    const text = input.value;
    const trimmed = text.trim();
    if (trimmed === '') return;
    if (trimmed.startsWith('/')) this.command(trimmed.slice(1).trim().toUpperCase());
    else this.sendText(text);
    input.value = '';
    this.fit();
    input.focus();
  }

  sendText(text) {
    const app = first('app');
    const main = first('main_screen');
    const chat = main.currentChat();
    if (!chat) return;
    chat.addMessage('me', text).el.scrollIntoView({ block: 'nearest' });
    const sent = app.ws_api.send('SEND_MSG', { padaddress: main.get('peer_uid'), text: escapeText(text) });
    if (!sent) main.markUndelivered();
  }

  // "/kill" sends KILL, "/exit" EXIT, "/die" DIE to the current peer.
  command(name) {
    const app = first('app');
    try {
      if (name === 'DIE') app.ws_api.send('DIE', { padaddress: first('main_screen').get('peer_uid'), text: '' });
      else app.ws_api.send(name, '');
    } catch (e) {
      console.error(e.message);
      app.notify(e.message, 'error');
    }
  }
}

register('message_form', MessageForm);
