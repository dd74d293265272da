// Round avatars drawn from the alias and the pad address: two initials on a
// colour that stays the same for one address.

export function initials(alias) {
  const clean = String(alias || '?').replace(/[^A-Za-z0-9]/g, '');
  return (clean.slice(0, 2) || '?').toUpperCase();
}

export function hue(uid) {
  let h = 0;
  for (const ch of String(uid)) h = (h * 31 + ch.charCodeAt(0)) % 360;
  return h;
}

export function paintAvatar(el, alias, uid) {
  if (!el) return;
  el.textContent = initials(alias);
  el.style.setProperty('--avatar-hue', String(hue(uid || alias)));
}
