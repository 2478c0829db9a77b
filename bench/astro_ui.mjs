// The circle's page work under node: the Moon for a day late in the lunar month (the longest walk from
// the new moon) and the wheel of a crowded chart with a natal ring. Prints milliseconds per call.
import { performance } from 'node:perf_hooks';

globalThis.__DRELT__ = { invoke: async () => null, listen: () => () => {} };
if (process.env.DRELT_ASTRO_GLYPHS) await import(process.env.DRELT_ASTRO_GLYPHS);
const { Moon } = await import('../ui/astro/sky.js');
const W = await import('../ui/astro/wheel.js');

function time(label, runs, fn) {
  fn();
  const start = performance.now();
  for (let i = 0; i < runs; i++) fn();
  const ms = (performance.now() - start) / runs;
  console.log(`${label}: ${ms.toFixed(3)} ms`);
}

// 2024-05-07 12:00 UTC: about 28.7 days after the new moon of 2024-04-08.
const late = Date.UTC(2024, 4, 7, 12, 0);
time('Moon.at, day 29 of the lunar month', 50, () => Moon.at(late, 55.7558, 37.6173));

const body = (id, lon) => ({ id, lon, degree: lon % 30 });
const chart = {
  sky: { at: '2026-10-26T09:00:00Z', sun: { lon: 213.4, degree: 3.4 }, moon: { lon: 358.7, degree: 28.7, day: 14 },
    planets: [body('mercury', 214.1), body('venus', 215), body('mars', 1.2), body('jupiter', 359.6), body('saturn', 331.9),
      body('uranus', 58.2), body('neptune', 359.1), body('pluto', 301.5)],
    houses: { asc: 100, cusps: [100, 128.5, 157, 188.2, 222.9, 252.4, 280, 308.5, 337, 8.2, 42.9, 72.4] } },
  natal: { planets: [body('sun', 84.2), body('moon', 190.5), body('mercury', 70.1), body('venus', 101.3), body('mars', 12.9)],
    aspects: [{ transit: 'sun', natal: 'moon', kind: 'conjunction', orb: 2.3 }, { transit: 'saturn', natal: 'mars', kind: 'square', orb: 0.4 }] },
};
time('wheel of the fixture chart', 200, () => W.wheel(chart, true, false));
