// One chat message: "me" or the sender's address as author, its text, and
// whether it could not be delivered.
import { Component, register } from '../weave/weave.js';

function clock(seconds) {
  const d = new Date(seconds * 1000);
  return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

export class ChatMessage extends Component {
  setup() {
    this.part('time').textContent = clock(Number(this.get('time')) || Date.now() / 1000);
  }

  show(content) {
    this.content = content;
    this.part('content').textContent = content;
  }
}

register('message', ChatMessage);
