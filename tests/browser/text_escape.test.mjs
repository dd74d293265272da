// The chat text escaping of the page, run directly under node.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { escapeText, unescapeText } from '../../assets/html/assets/js/lib/text_escape.js';

test('escaping writes every UTF-16 unit above 0x7f as a lower-case \\u escape', () => {
  const cases = [
    ['plain ascii ~!', 'plain ascii ~!'],
    ['é5', '\\u00e95'],
    ['\u007f\u0080', '\u007f\\u0080'],
    ['Ωmega', '\\u03a9mega'],
    ['😀', '\\ud83d\\ude00'],
    ['typed \\u0041', 'typed \\u0041'],
    ['', ''],
  ];
  for (const [text, wire] of cases) assert.equal(escapeText(text), wire, text);
});

test('unescaping takes exactly four lower-case hex digits and recombines pairs', () => {
  const cases = [
    ['\\u00e95', 'é5'],
    ['\\u0041BC', 'ABC'],
    ['\\ud83d\\ude00!', '😀!'],
    ['\\u00E9', '\\u00E9'],
    ['\\u00e', '\\u00e'],
    ['\\u00g1', '\\u00g1'],
    ['\\\\u0041', '\\A'],
    ['no escapes', 'no escapes'],
  ];
  for (const [wire, text] of cases) assert.equal(unescapeText(wire), text, wire);
});

test('any text survives escaping and unescaping', () => {
  for (const text of ['é5', 'mixed Ω and 😀 and ascii', 'ß\u00a0\u2028', '日本語']) {
    assert.equal(unescapeText(escapeText(text)), text);
  }
});
