// The media views in a DOM: size texts and icon kinds, photo loads that fail or are refused, file rows
// with their progress and the antivirus result, and the album's frame.
import test from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeBridge, tick } from '../feed/dom.mjs';

makePage();
const bridge0 = makeBridge();
const { Photos } = await import('../../ui/chat/photos.js');
const { Files, iconKind } = await import('../../ui/feed/files.js');
const { keyOf } = await import('../../ui/chat/attach.js');
void bridge0;

test('size texts', () => {
  const cases = [
    [0, ''], [undefined, ''], [1, '1 Б'], [1023, '1023 Б'], [1024, '1 КБ'], [1536, '2 КБ'],
    [1048575, '1024 КБ'], [1048576, '1,0 МБ'], [5 * 1048576 + 524288, '5,5 МБ'],
  ];
  for (const [bytes, text] of cases) assert.equal(Files.size(bytes), text, String(bytes));
});

test('icon kinds by extension, case ignored', () => {
  const cases = [
    ['a.PDF', 'pdf'], ['b.docx', 'text'], ['c.csv', 'table'], ['d.odp', 'slides'], ['e.tar.gz', 'zip'],
    ['f.opus', 'sound'], ['g.mkv', 'video'], ['h.HEIC', 'photo'], ['i.exe', 'file'], ['noext', 'file'], ['.bashrc', 'file'],
  ];
  for (const [name, kind] of cases) assert.equal(iconKind(name), kind, name);
});

function photoMsg(id, media) {
  return { id, kind: 'image', media, files: [], body: '', ts: 1, own: false };
}

test('a photo that failed is asked again; a refused one never', async () => {
  let asks = 0;
  const bridge = makeBridge({
    chat_photo: ({ src }) => {
      asks++;
      if (src.url === 'mxc://hs/bad') throw 'danger:Eicar-Test-Signature';
      throw 'картинка не пришла';
    },
  });
  const failed = photoMsg('m1', [{ src: { url: 'mxc://hs/gone' }, w: 100, h: 100, name: 'a.jpg' }]);
  let box = Photos.box(failed);
  await tick(); await tick();
  assert.equal(box.textContent.includes('Фото не загрузилось'), true);
  box = Photos.box(failed);
  await tick(); await tick();
  assert.equal(asks, 2, 'the failed picture is requested again');
  assert.equal(bridge.named('say').some(([, a]) => a.line.startsWith('фото из ленты не показано: ')), true);

  const refused = photoMsg('m2', [{ src: { url: 'mxc://hs/bad' }, w: 100, h: 100, name: 'b.jpg' }]);
  box = Photos.box(refused);
  await tick(); await tick();
  assert.equal(box.querySelector('.photoDanger').textContent, 'Опасный файл: Eicar-Test-Signature');
  assert.equal(Photos.danger(refused), true);
  Photos.box(refused);
  await tick();
  assert.equal(asks, 3, 'a refused picture is not asked again');
  box.querySelector('.photoDanger').click();
  assert.match(document.getElementById('dangerBox').textContent, /Антивирус нашёл угрозу: Eicar-Test-Signature/);
  document.getElementById('dangerBox').remove();
});

test('album frame: counter and arrows only for several, ratio kept between 0.4 and 1.25', () => {
  makeBridge({ chat_photo: () => 'data:image/webp;base64,' });
  const one = Photos.box(photoMsg('s', [{ src: { url: 'mxc://hs/wide' }, w: 1000, h: 100 }]));
  assert.equal(one.querySelector('.albumCount'), null);
  assert.equal(one.querySelector('.albumStep'), null);
  assert.equal(one.style.getPropertyValue('--ratio'), '0.4');
  const tall = Photos.box(photoMsg('t', [{ src: { url: 'mxc://hs/t1' }, w: 100, h: 400 },
    { src: { url: 'mxc://hs/t2' } }]));
  assert.equal(tall.style.getPropertyValue('--ratio'), '1.25');
  assert.equal(tall.querySelector('.albumCount').textContent, '1 / 2');
  assert.equal(tall.querySelector('.albumStep.back').hidden, true);
  tall.querySelector('.albumStep.next').click();
  assert.equal(tall.querySelector('.albumCount').textContent, '2 / 2');
  assert.equal(tall.querySelector('.albumStep.next').hidden, true);
  const unsized = Photos.box(photoMsg('u', [{ src: { url: 'mxc://hs/u1' } }, { src: { url: 'mxc://hs/u2' } }]));
  assert.equal(unsized.style.getPropertyValue('--ratio'), '0.75');
});

test('the message menu from a photo\'s "Действия" under the button, from a file\'s "Ещё" at the click', async () => {
  const bridge = makeBridge({ chat_photo: () => 'data:image/webp;base64,' });
  const Feed = await import('../../ui/feed/feed.js');
  const opened = [];
  Feed.hooks.menu = (e, m, index) => opened.push([e.clientX, e.clientY, m.id, index]);
  const album = Photos.box(photoMsg('al', [{ src: { url: 'mxc://hs/a1' } }, { src: { url: 'mxc://hs/a2' } }]));
  album.querySelector('.albumStep.next').click();
  const actions = album.querySelector('.albumMore');
  assert.equal(actions.title, 'Действия');
  actions.getBoundingClientRect = () => ({ left: 10, bottom: 40 });
  actions.click();
  const rows = Files.rows({ id: 'fm', kind: 'file', files: [{ src: { url: 'mxc://hs/fm' }, name: 'a.pdf', size: 5 }] });
  const more = rows.querySelector('.fileRow .fileMore');
  assert.equal(more.title, 'Ещё');
  more.dispatchEvent(new window.MouseEvent('click', { bubbles: true, clientX: 70, clientY: 80 }));
  assert.deepEqual(opened, [[10, 44, 'al', 1], [70, 80, 'fm', 0]]);
  assert.equal(bridge.named('open_file').length, 0, 'the button opens no file');
  Feed.hooks.menu = null;
});

test('a file opens once at a time, shows its progress, and a threat marks it for good', async () => {
  let answer;
  const bridge = makeBridge({ open_file: () => new Promise((resolve, reject) => { answer = { resolve, reject }; }) });
  const toasts = [];
  const Feed = await import('../../ui/feed/feed.js');
  Feed.hooks.toast = (t) => toasts.push(t);
  const src = { url: 'mxc://hs/doc' };
  const key = keyOf(src);
  const m = { id: 'f', kind: 'file', files: [{ src, name: 'Отчёт за год.pdf', size: 2048 }], ts: 1 };
  const rows = Files.rows(m);
  document.body.appendChild(rows);
  const row = rows.querySelector('.fileRow');
  assert.equal(row.querySelector('.fileMeta').textContent, '2 КБ · PDF');
  assert.equal(row.querySelector('.fileExt').textContent, '.pdf');

  row.click();
  row.click();
  assert.equal(bridge.named('open_file').length, 1, 'a second click while it downloads does nothing');
  assert.deepEqual(bridge.named('open_file')[0][1], { src, name: 'Отчёт за год.pdf', key, size: 2048 });
  assert.equal(toasts[0], 'Открываю «Отчёт за год.pdf»…');
  assert.equal(row.querySelector('.uring').classList.contains('spin'), true, 'length unknown yet');

  Files.onFetching({ key, frac: 0.5 });
  assert.equal(row.querySelector('.uring').classList.contains('spin'), false);
  assert.equal(row.querySelector('.udone').getAttribute('stroke-dasharray'), '50 50');
  Files.onFetching({ key: 'другой', frac: 0.9 });
  Files.onFetching({ key, frac: 1 });
  assert.equal(row.querySelector('.fileMeta').textContent, 'проверяю антивирусом');
  assert.equal(row.querySelector('.uring').classList.contains('spin'), true);

  answer.reject('danger:Eicar-Test-Signature');
  await tick(); await tick();
  assert.equal(row.querySelector('.uring'), null);
  assert.equal(row.querySelector('.fileMeta').textContent, '2 КБ · PDF');
  assert.equal(row.querySelector('.fileDanger').textContent, 'Опасный файл: Eicar-Test-Signature');
  assert.equal(Files.danger(m), true);
  document.getElementById('dangerBox').remove();

  row.click();
  assert.equal(bridge.named('open_file').length, 1, 'a refused file is not asked for again');
  assert.ok(document.getElementById('dangerBox'));
  document.getElementById('dangerBox').remove();
});

test('any other failure of opening is a toast for four seconds', async () => {
  makeBridge({ open_file: () => { throw 'Нечем открыть такой файл.'; } });
  const Feed = await import('../../ui/feed/feed.js');
  const toasts = [];
  Feed.hooks.toast = (t, ms) => toasts.push([t, ms]);
  const rows = Files.rows({ id: 'g', files: [{ src: { url: 'mxc://hs/odt' }, name: 'a.odt', size: 0 }] });
  rows.querySelector('.fileRow').click();
  await tick(); await tick();
  assert.deepEqual(toasts.at(-1), ['Нечем открыть такой файл.', 4000]);
  assert.equal(rows.querySelector('.fileMeta').textContent, 'ODT');
});
