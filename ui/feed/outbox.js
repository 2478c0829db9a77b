// Sending jobs of the attachment windows, one at a time in the order they were sent, each drawn as an
// outgoing bubble at the end of its chat's feed until the Matrix local echo takes its place.
import { say, listen } from '../common/journal.js';
import { node } from '../common/dom.js';
import { hooks, state as feed, drawFeed } from './feed.js';
import { clean, linkify } from '../common/clean.js';
import { Rich } from '../common/rich.js';
import { Files } from './files.js';
import { Ring } from './ring.js';

const GONE_AFTER_MS = 300;
const jobs = new Map();
let chain = Promise.resolve();
let counter = 0;

function jobId() {
  counter += 1;
  return 'o' + Date.now().toString(36) + counter;
}

function draw(job) {
  const row = node('div', 'msg own msgRow');
  const bubble = node('div', 'bubble pend' + (job.docs ? ' docs' : ''));
  job.parts = [];
  if (job.docs) {
    for (const it of job.items) {
      const fileRow = Files.plain({ name: it.name, size: it.size });
      job.parts.push(fileRow.querySelector('.fileIcon') || fileRow);
      bubble.appendChild(fileRow);
    }
  } else {
    const group = node('div', 'pthumbs' + (job.items.length === 1 ? ' one' : ''));
    for (const it of job.items) {
      const thumb = node('div', 'pthumb');
      if (it.thumb) thumb.style.backgroundImage = 'url("' + it.thumb.replace(/["\\]/g, '') + '")';
      job.parts.push(thumb);
      group.appendChild(thumb);
    }
    bubble.appendChild(group);
  }
  if (job.caption && job.caption.t) {
    const text = node('div', 'text');
    const html = Rich.toHtml(job.caption);
    text.appendChild(html === null ? linkify(Rich.body(job.caption)) : clean(html));
    bubble.appendChild(text);
  }
  const meta = node('div', 'meta');
  job.word = globalThis.document.createTextNode('');
  meta.appendChild(job.word);
  meta.appendChild(node('span', 'clock', ' 🕓'));
  bubble.appendChild(meta);
  row.appendChild(bubble);
  job.el = row;
}

function paint(job) {
  if (!job.el) draw(job);
  const up = job.stage === 'up' && job.frac < 1;
  job.word.data = job.stage === 'up' ? '' : job.stage === 'scan' ? 'проверяю антивирусом' : 'готовлю…';
  const sizes = job.items.map((it) => it.size || 0);
  job.parts.forEach((host, i) => Ring.put(host, up ? Ring.part(sizes, i, job.frac) : null, !job.docs));
}

function remove(job) {
  if (!jobs.delete(job.job)) return;
  say('пузырь отправки убран, этап ' + job.stage);
  if (job.el) job.el.remove();
  drawFeed();
}

export const Outbox = {
  // what: {docs, items, caption}; call(job) starts the command. Answers the command's answer.
  send(what, call) {
    const open = feed.open;
    const job = { job: jobId(), room: open ? open.room.id : '', docs: Boolean(what.docs), items: what.items,
      caption: what.caption || null, stage: 'prep', frac: 0, el: null, parts: [], word: null };
    jobs.set(job.job, job);
    say('отправка пузырём: ' + (job.docs ? 'файлов' : 'фото') + ' ' + job.items.length);
    drawFeed();
    if (feed.el) feed.el.scrollTop = feed.el.scrollHeight;
    const run = chain.then(() => call(job.job));
    // A failed job does not stop the ones after it.
    chain = run.catch(() => {});
    return run.then((answer) => {
      if (answer && answer.sent > 0) setTimeout(() => remove(job), GONE_AFTER_MS);
      else remove(job);
      return answer;
    }, (e) => {
      remove(job);
      throw e;
    });
  },

  nodes(room) {
    const out = [];
    for (const job of jobs.values()) {
      if (job.room !== room) continue;
      paint(job);
      out.push(job.el);
    }
    return out;
  },

  progress(p) {
    const job = p && jobs.get(p.job);
    if (!job) return;
    job.stage = p.stage;
    job.frac = typeof p.frac === 'number' ? p.frac : 0;
    if (job.el) paint(job);
  },
};

export function start() {
  hooks.outbox = (room) => Outbox.nodes(room);
  listen('outbox', (e) => Outbox.progress(e.payload));
}

// The page loads this module beside the feed; tests import it and start it themselves.
if (typeof window !== 'undefined' && window.__DRELT__) start();
