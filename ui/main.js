// Entry module of the panel page: the clock column for now.
const fmtTime = new Intl.DateTimeFormat('ru-RU', { hour: '2-digit', minute: '2-digit' });
const fmtDate = new Intl.DateTimeFormat('ru-RU', { weekday: 'long', day: 'numeric', month: 'long' });

function tick() {
  const now = new Date();
  document.getElementById('time').textContent = fmtTime.format(now);
  document.getElementById('date').textContent = fmtDate.format(now);
}

tick();
setInterval(tick, 1000);
document.documentElement.dataset.ready = '1';
