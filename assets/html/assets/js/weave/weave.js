// weave: the page's small component helper.
//
// Components are declared in the markup by a class name and a data-role
// attribute; bind() creates one instance of the registered class per element.
// A component's attributes are mirrored on its element as data-* attributes
// (so the stylesheet can follow the state), elements marked data-when="..."
// are shown only while the owning component's attributes match, components
// publish and subscribe to named events on one bus, and repeated components
// are cloned from <template data-template="..."> elements.

const classes = new Map();   // role -> component class
const live = new Map();      // role -> Set of bound instances

export function register(role, cls) { classes.set(role, cls); }

// Publish/subscribe. Subscribers added while an event is being delivered
// still receive it, so a component created by one handler sees the event too.
export class Bus {
  #subs = new Map();
  subscribe(name, fn, owner = null) {
    if (!this.#subs.has(name)) this.#subs.set(name, []);
    this.#subs.get(name).push({ fn, owner });
  }
  unsubscribe(owner) {
    for (const [name, list] of this.#subs) this.#subs.set(name, list.filter((s) => s.owner !== owner));
  }
  publish(name, detail) {
    const list = this.#subs.get(name) || [];
    for (let i = 0; i < list.length; i++) {
      const s = list[i];
      if (s.owner && s.owner.destroyed) continue;
      try { s.fn(detail); } catch (e) { console.error(`handler of ${name} failed:`, e); }
    }
    // Drop the subscriptions of components destroyed meanwhile.
    if (list.some((s) => s.owner && s.owner.destroyed)) {
      this.#subs.set(name, this.#subs.get(name).filter((s) => !(s.owner && s.owner.destroyed)));
    }
  }
}
export const bus = new Bus();

export class Component {
  constructor(el) {
    this.el = el;
    this.destroyed = false;
    el.weave = this;
  }
  // Called once after the element and everything inside it are bound.
  setup() {}
  // Called when a mirrored attribute changes.
  changed(_name, _old, _value) {}

  get(name) { return this.el.getAttribute('data-' + name) ?? ''; }
  flag(name) { return this.get(name) === 'true'; }
  set(name, value) {
    const text = String(value ?? '');
    const old = this.get(name);
    if (old === text && this.el.hasAttribute('data-' + name)) return;
    this.el.setAttribute('data-' + name, text);
    this.updateParts();
    this.changed(name, old, text);
  }

  subscribe(event, fn) { bus.subscribe(event, fn.bind(this), this); }
  publish(event, detail) { bus.publish(event, detail); }

  // The first element inside this component marked data-part="name".
  part(name) { return this.el.querySelector(`[data-part="${name}"]`); }

  // Shows or hides the elements that this component owns by their data-when rule:
  // "attr=v1|v2" (attribute is one of the values), "attr" (true), "!attr" (not true).
  updateParts() {
    for (const el of this.el.querySelectorAll('[data-when]')) {
      if (owner(el) !== this.el) continue;
      el.hidden = !this.matches(el.getAttribute('data-when'));
    }
  }
  matches(rule) {
    return rule.split('&').every((term) => {
      term = term.trim();
      if (term.startsWith('!')) return !this.flag(term.slice(1));
      const eq = term.indexOf('=');
      if (eq < 0) return this.flag(term);
      return term.slice(eq + 1).split('|').includes(this.get(term.slice(0, eq)));
    });
  }

  destroy() {
    for (const el of [this.el, ...this.el.querySelectorAll('[data-role]')]) {
      const c = el.weave;
      if (!c || c.destroyed) continue;
      c.destroyed = true;
      bus.unsubscribe(c);
      live.get(el.getAttribute('data-role'))?.delete(c);
    }
    this.el.remove();
  }
}

// The component element that owns el (its nearest component ancestor).
function owner(el) { return el.parentElement ? el.parentElement.closest('[data-role]') : null; }

// Binds every declared component at or under root that is not bound yet.
export function bind(root) {
  const found = [];
  const all = root.matches?.('[data-role]') ? [root, ...root.querySelectorAll('[data-role]')] : [...root.querySelectorAll('[data-role]')];
  for (const el of all) {
    if (el.weave || el.closest('template')) continue;
    const role = el.getAttribute('data-role');
    const cls = classes.get(role);
    if (!cls) continue;
    const c = new cls(el);
    if (!live.has(role)) live.set(role, new Set());
    live.get(role).add(c);
    found.push(c);
  }
  for (const c of found) c.updateParts();
  for (const c of found) c.setup();
  return found;
}

// Creates a component from <template data-template="name">, sets its
// attributes, appends it to container and binds it.
export function create(name, attrs = {}, container = null) {
  const tpl = document.querySelector(`template[data-template="${name}"]`);
  if (!tpl) throw new Error('no template ' + name);
  const el = tpl.content.firstElementChild.cloneNode(true);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute('data-' + k, String(v ?? ''));
  if (container) container.appendChild(el);
  const [c] = bind(el);
  return c;
}

// Bound instances of a role, in creation order; first() gives the one instance
// of a role that exists once (the app, the main screen, ...).
export function all(role) { return [...(live.get(role) || [])].filter((c) => !c.destroyed); }
export function first(role) { return all(role)[0] || null; }

// Makes the root component on an element that carries no declaration of its own.
export function mount(el, role) {
  el.setAttribute('data-role', role);
  return bind(el)[0];
}
