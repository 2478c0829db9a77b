// The one sign-out that every module keeping account data hears. The page shell calls `signedOut()` on the
// first snapshot that says signed out, whichever tab is on screen; each module's reset runs in its own
// guard, so one that fails leaves the others to theirs.
import { oops } from './journal.js';

const resets = [];
let epoch = 0;

// A module registers its reset once, when it is loaded.
export function onSignedOut(reset) {
  resets.push(reset);
}

// Raised by every sign-out: an answer asked for under an older value belongs to the account that left.
export const sessionEpoch = () => epoch;

export function signedOut() {
  epoch += 1;
  for (const reset of resets) {
    try {
      reset();
    } catch (e) {
      oops('выход: модуль страницы не сбросился: ' + String(e && e.message ? e.message : e));
    }
  }
}
