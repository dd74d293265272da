// Entry module: registers the components and starts the page.
import { mount, first } from './weave/weave.js';
import './components/Mervo.js';
import './components/ScreensContainer.js';
import './components/LogInForm.js';
import './components/SignUpForm.js';
import './components/Settings.js';
import './components/MainScreen.js';
import './components/PeerList.js';
import './components/Peer.js';
import './components/PeerMenu.js';
import './components/PeerSearch.js';
import './components/FoundPeer.js';
import './components/Chat.js';
import './components/ChatMessage.js';
import './components/MessageForm.js';

function start() {
  // The root component lives on the body; mounting it binds everything declared inside.
  mount(document.body, 'app');

  // Keep the message input in view when the visible area shrinks (on-screen keyboards).
  const viewport = window.visualViewport || window;
  viewport.addEventListener('resize', () => {
    if (first('screens_container')?.get('screen') !== 'main') return;
    first('message_form')?.el.scrollIntoView({ block: 'end' });
  });

  // A page restored from the back/forward cache holds stale sockets.
  window.addEventListener('pageshow', (ev) => {
    if (!ev.persisted) return;
    alert('Please resatrt Mervo Chat!');
    window.location.reload();
  });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
