#!/usr/bin/env node
// Writes the front end's emoji set (emoji.txt) from the emojibase data set installed by npm: a line per
// section, its entries joined by blanks, each entry the emoji and its skin-tone variants joined by "|".
// The build runs it; usage: emoji-txt.mjs DATA.json OUT.txt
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

// `data` is the data set's emoji list, `groups` its group number → name table.
export function emojiText(data, groups, version) {
  const byGroup = new Map();
  for (const e of [...data].sort((a, b) => (a.order ?? 0) - (b.order ?? 0))) {
    if (e.group === undefined) continue;
    const name = groups[e.group];
    if (!byGroup.has(name)) byGroup.set(name, []);
    byGroup.get(name).push([e.emoji, ...(e.skins || []).map((s) => s.emoji)].join('|'));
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
  const [src, out] = process.argv.slice(2);
  if (!src || !out) {
    console.error('usage: emoji-txt.mjs DATA.json OUT.txt');
    process.exit(2);
  }
  const data = JSON.parse(readFileSync(src, 'utf8'));
  const meta = JSON.parse(readFileSync(new URL('../meta/groups.json', 'file://' + src), 'utf8'));
  const pkg = JSON.parse(readFileSync(new URL('../package.json', 'file://' + src), 'utf8'));
  // Written whole or not at all, so a failed run leaves no half set for the build to pack.
  writeFileSync(out + '.part', emojiText(data, meta.groups, pkg.version));
  renameSync(out + '.part', out);
}
