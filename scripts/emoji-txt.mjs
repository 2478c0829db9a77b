#!/usr/bin/env node
// Writes the front end's emoji set (emoji.txt) from the emojibase data set installed by npm: a line per
// section, its entries joined by blanks, each entry the emoji and its skin-tone variants joined by "|".
// The build runs it; usage: emoji-txt.mjs DATA.json OUT.txt [FONT]. With the emoji font, what the font cannot
// draw (an empty box on the screen) is left out.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync, renameSync } from 'node:fs';

// Sections of the picker in tab order, and the data set's groups each one takes (components left out).
export const SECTIONS = [
  ['people', ['smileys-emotion', 'people-body']],
  ['nature', ['animals-nature']],
  ['foods', ['food-drink']],
  ['places', ['travel-places']],
  ['activity', ['activities']],
  ['objects', ['objects']],
  ['symbols', ['symbols']],
  ['flags', ['flags']],
];

// The test of a code point against a font's character set as fontconfig writes it: "20 23 30-39 ...".
export function charsetHas(text) {
  const ranges = [];
  for (const piece of String(text).trim().split(/\s+/)) {
    const [a, b = a] = piece.split('-').map((h) => parseInt(h, 16));
    if (Number.isFinite(a) && Number.isFinite(b)) ranges.push([a, b]);
  }
  return (cp) => ranges.some(([a, b]) => cp >= a && cp <= b);
}

// Joiners, presentation selectors and tags draw nothing of their own.
const silent = (cp) => cp === 0x200d || cp === 0xfe0e || cp === 0xfe0f || (cp >= 0xe0020 && cp <= 0xe007f);
const drawable = (emoji, has) => [...emoji].every((ch) => silent(ch.codePointAt(0)) || has(ch.codePointAt(0)));

// `data` is the data set's emoji list, `groups` its group number → name table, `has` whether the font has a
// code point.
export function emojiText(data, groups, version, has = () => true) {
  const byGroup = new Map();
  for (const e of [...data].sort((a, b) => (a.order ?? 0) - (b.order ?? 0))) {
    if (e.group === undefined || !drawable(e.emoji, has)) continue;
    const name = groups[e.group];
    if (!byGroup.has(name)) byGroup.set(name, []);
    const skins = (e.skins || []).map((s) => s.emoji).filter((s) => drawable(s, has));
    byGroup.get(name).push([e.emoji, ...skins].join('|'));
  }
  const lines = [
    '# Emoji of the emojibase data set ' + version + ', in its order and groups.',
    '# section<TAB>entries joined by blanks; an entry is the emoji and its skin tones joined by "|".',
  ];
  for (const [section, names] of SECTIONS) {
    lines.push(section + '\t' + names.flatMap((n) => byGroup.get(n) || []).join(' '));
  }
  return lines.join('\n') + '\n';
}

if (import.meta.url === 'file://' + process.argv[1]) {
  const [src, out, font] = process.argv.slice(2);
  if (!src || !out) {
    console.error('usage: emoji-txt.mjs DATA.json OUT.txt [FONT]');
    process.exit(2);
  }
  const data = JSON.parse(readFileSync(src, 'utf8'));
  const meta = JSON.parse(readFileSync(new URL('../meta/groups.json', 'file://' + src), 'utf8'));
  const pkg = JSON.parse(readFileSync(new URL('../package.json', 'file://' + src), 'utf8'));
  // Written whole or not at all, so a failed run leaves no half set for the build to pack.
  const has = font ? charsetHas(execFileSync('fc-query', ['--format=%{charset}', font], { encoding: 'utf8' })) : undefined;
  writeFileSync(out + '.part', emojiText(data, meta.groups, pkg.version, has));
  renameSync(out + '.part', out);
}
