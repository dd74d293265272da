// Chat text travels as 7-bit ASCII: every UTF-16 code unit above 0x7f is
// written as a backslash, "u" and four lower-case hexadecimal digits.

export function escapeText(text) {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    out += unit < 0x80 ? text[i] : '\\u' + unit.toString(16).padStart(4, '0');
  }
  return out;
}

// Only a backslash, "u" and exactly four lower-case hexadecimal digits name a
// code unit; surrogate pairs recombine because units are joined in order.
export function unescapeText(text) {
  return String(text).replace(/\\u([0-9a-f]{4})/g, (_, hex) => String.fromCharCode(parseInt(hex, 16)));
}
