// The messages exchanged with one peer.
import { Component, register, create, all } from '../weave/weave.js';

export class Chat extends Component {
  addMessage(author, content, timestamp) {
    const seconds = Number(timestamp) > 0 ? Number(timestamp) : Date.now() / 1000;
    const message = create('message', { author, undelivered: false, time: Math.floor(seconds) }, this.part('messages'));
    message.show(content);
    return message;
  }

  messages() {
    return all('message').filter((m) => this.el.contains(m.el));
  }

  lastOwnMessage() {
    const own = this.messages().filter((m) => m.get('author') === 'me');
    return own[own.length - 1] || null;
  }

  scrollToEnd() {
    const box = this.part('messages');
    box.lastElementChild?.scrollIntoView({ block: 'end' });
  }
}

register('chat', Chat);
