// The voice player of a voice note: its wave, its length, and the sound fetched through voice_file.
import { invoke } from './journal.js';
import { hooks } from './feed.js';
import { Attach, DANGER, errorText } from './attach.js';
import { node, button } from './dom.js';

function toast(text, ms) {
  if (hooks.toast) hooks.toast(text, ms);
}

let playing = null;

function length(ms) {
  const s = Math.round((ms || 0) / 1000);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

export const Voice = {
  player(m) {
    const a = m.audio || {};
    const box = node('div', 'voice');
    const play = button('voicePlay', 'Слушать', '▶');
    const wave = node('div', 'voiceWave');
    const bars = a.wave && a.wave.length ? a.wave : Array.from({ length: 28 }, (_, i) => 0.3 + 0.5 * Math.abs(Math.sin(i)));
    for (const v of bars.slice(0, 48)) {
      const bar = node('span', 'voiceBar');
      bar.style.height = Math.round(12 + 88 * Math.max(0, Math.min(1, v))) + '%';
      wave.appendChild(bar);
    }
    const len = node('span', 'voiceLen', length(a.ms));
    box.append(play, wave, len);
    play.addEventListener('click', async (e) => {
      e.stopPropagation();
      if (playing && playing.box === box) {
        Voice.reset();
        return;
      }
      Voice.reset();
      try {
        const url = await invoke('voice_file', { src: a.src });
        const audio = new Audio(url);
        playing = { box, audio };
        play.textContent = '❚❚';
        audio.addEventListener('ended', () => Voice.reset());
        await audio.play();
      } catch (err) {
        const text = errorText(err);
        const d = DANGER.exec(text);
        if (d) Attach.danger(d[1]);
        else toast(text, 4000);
        Voice.reset();
      }
    });
    return box;
  },
  reset() {
    if (!playing) return;
    playing.audio.pause();
    const play = playing.box.querySelector('.voicePlay');
    if (play) play.textContent = '▶';
    playing = null;
  },
};

export function start() {
  hooks.voice = (m) => Voice.player(m);
  const reset = hooks.reset;
  hooks.reset = () => {
    if (reset) reset();
    Voice.reset();
  };
}

// The page loads this module beside the feed; tests import it and start it themselves.
if (typeof window !== 'undefined' && window.__DRELT__) start();
