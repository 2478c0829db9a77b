// The key hint: tells the user when no key combination opens the panel, until they dismiss it for good.

const TEXTS = {
  asking: 'Система спрашивает сочетание клавиш для панели — подтверди его, тогда Meta+U будет открывать Дрелту.',
  none: 'Сочетание клавиш не назначено: панель открывается значком в трее и у края экрана.',
  absent: 'Сочетание клавиш здесь не назначить: панель открывается значком в трее и у края экрана.',
  // Under Wayland no program takes a key for the whole system, and the compositor keeps the screen edge.
  wayland:
    'Сочетание клавиш здесь не назначить: панель открывается значком в трее или командой drelt — её можно повесить на клавишу в настройках системы.',
};

export function startKeyHint({ invoke, listen, say, oops, doc = document }) {
  const box = doc.getElementById('keyHint');
  const text = doc.createElement('span');
  text.id = 'keyText';
  const set = doc.createElement('button');
  set.id = 'keySet';
  set.type = 'button';
  set.textContent = 'Назначить';
  const no = doc.createElement('button');
  no.id = 'keyNo';
  no.type = 'button';
  box.replaceChildren(text, set, no);
  let state = 'set';
  let off = false;

  function draw() {
    const words = TEXTS[state];
    box.hidden = off || !words;
    if (!words) return;
    text.textContent = words;
    set.hidden = state !== 'none';
    no.hidden = state === 'asking';
    no.textContent = state === 'none' ? 'Не нужно' : 'Понятно';
  }

  function update(s) {
    if (!s || typeof s.state !== 'string' || s.state === state) return;
    state = s.state;
    say('подсказка клавиши: ' + state);
    draw();
  }

  set.addEventListener('click', () => {
    say('подсказка клавиши: назначить');
    invoke('hotkey_set').catch(() => {});
  });
  no.addEventListener('click', async () => {
    off = true;
    draw();
    try {
      await invoke('set_pref', { key: 'keyHint', value: 'off' });
      say('подсказка клавиши: убрана');
    } catch (e) {
      oops('подсказка клавиши не запомнилась: ' + String(e));
    }
  });

  listen('hotkey', (e) => update(e.payload));
  return Promise.all([
    invoke('prefs').then((p) => {
      if (p && p.keyHint === 'off') {
        off = true;
        draw();
      }
    }, () => {}),
    invoke('hotkey_state').then(update, () => {}),
  ]);
}
