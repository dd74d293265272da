// On/off values kept in cookies for the whole site.

export function readSwitch(name) {
  for (const part of document.cookie.split(';')) {
    const [key, value] = part.trim().split('=');
    if (key === name) return value !== 'false';
  }
  return true; // no cookie: on
}

export function writeSwitch(name, on) {
  document.cookie = `${name}=${on ? 'true' : 'false'}; path=/; max-age=31536000; SameSite=Strict`;
}
