// The update button beside the clock: shown once the program knows a newer release, it starts the install
// (the program restarts itself when it worked). The settings page draws its own row from `state()`.

export function createUpdate({ invoke, listen, toast, say, doc = document }) {
  const st = { ver: null, busy: false, note: '', fail: false };
  const subs = [];

  function draw() {
    const box = doc.getElementById('upd');
    const btn = doc.getElementById('updBtn');
    if (box) {
      box.hidden = st.ver === null;
      box.classList.toggle('busy', st.busy);
    }
    if (btn) {
      btn.disabled = st.busy;
      btn.title = st.busy ? 'Обновляю…' : 'Обновить до ' + (st.ver ?? '');
    }
    for (const f of subs) f();
  }

  async function go() {
    if (st.ver === null || st.busy) return;
    st.busy = true;
    st.fail = false;
    st.note = 'Скачиваю и ставлю — Дрелт перезапустится сама.';
    draw();
    say('обновление: нажато, ' + st.ver);
    try {
      await invoke('update_now');
    } catch (e) {
      st.busy = false;
      st.fail = true;
      st.note = String(e);
      draw();
      toast('Не обновилось: ' + String(e), 6000);
    }
  }

  listen('update', (e) => {
    st.ver = e.payload;
    st.note = '';
    st.fail = false;
    draw();
  });
  listen('update_go', () => { go(); });
  doc.getElementById('updBtn')?.addEventListener('click', (e) => {
    e.stopPropagation();
    go();
  });
  Promise.resolve()
    .then(() => invoke('update_info'))
    .then((v) => {
      if (v !== null && v !== undefined) {
        st.ver = v;
        draw();
      }
    }, () => {});

  return {
    go,
    state: () => ({ ...st }),
    on: (f) => { subs.push(f); },
  };
}
