// The list card, which the lists and the expenses view take turns to fill: what the page shell lends both
// (sliding the card out and back), the lists' state with which of the two holds the card, and how both write
// sums. Both import it; the expenses view never imports the lists module back.

// What the page shell lends the module: sliding the card out and back.
export const page = { showCard: () => {}, hideCard: () => {} };

// --- state -------------------------------------------------------------------------------------------

export const state = {
  kind: null,
  data: { shop: [], tasks: [], live: false },
  pending: false,
  cardKind: null,
  cardGroup: null,
  cardFor: null,
};

// The expenses view takes the card: it counts as the shopping list's, held for the view.
export function claim() {
  state.cardKind = 'shop';
  state.cardFor = 'spend';
}

// --- numbers -----------------------------------------------------------------------------------------

const NBSP = '\u00a0';

function grouped(digits) {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, NBSP);
}

// Whole numbers when within 0.005 of one, else two decimals with "," and one trailing zero dropped; the
// integer part in threes. The edge counts as whole, so no value is ever written "2,00".
export function num(v) {
  const x = Number(v);
  if (!Number.isFinite(x)) return '';
  const a = Math.abs(x);
  const r = Math.round(a);
  let text;
  if (Math.abs(a - r) <= 0.005 + 1e-9) {
    text = grouped(String(r));
  } else {
    const [whole, frac] = a.toFixed(2).split('.');
    text = grouped(whole) + ',' + (frac.endsWith('0') ? frac.slice(0, -1) : frac);
  }
  return x < 0 && text !== '0' ? '-' + text : text;
}
