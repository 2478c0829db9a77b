// The phone's one-time codes against the RFCs' published values, so that the end-to-end tests compare the
// program with a phone that is right on its own.
import assert from "node:assert/strict";
import { test } from "node:test";

import { base32, otp } from "./phone.mjs";

// RFC 6238's seeds ("1234567890" repeated to 20, 32 and 64 bytes) in Base32.
const b32 = (ascii) => {
    const A = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    let bits = "";
    for (const b of Buffer.from(ascii)) bits += b.toString(2).padStart(8, "0");
    bits = bits.padEnd(Math.ceil(bits.length / 5) * 5, "0");
    let out = "";
    for (let i = 0; i + 5 <= bits.length; i += 5) out += A[parseInt(bits.slice(i, i + 5), 2)];
    return out;
};
const seed = (n) => "1234567890".repeat(7).slice(0, n);

test("TOTP of RFC 6238 for the three hashes", () => {
    const rows = [
        [59, "94287082", "46119246", "90693936"],
        [1111111109, "07081804", "68084774", "25091201"],
        [1234567890, "89005924", "91819424", "93441116"],
        [20000000000, "65353130", "77737706", "47863826"],
    ];
    for (const [t, sha1, sha256, sha512] of rows) {
        assert.equal(otp({ secret: b32(seed(20)), digits: 8 }, t * 1000), sha1, `SHA1 at ${t}`);
        assert.equal(otp({ secret: b32(seed(32)), digits: 8, algo: "SHA256" }, t * 1000), sha256, `SHA256 at ${t}`);
        assert.equal(otp({ secret: b32(seed(64)), digits: 8, algo: "SHA512" }, t * 1000), sha512, `SHA512 at ${t}`);
    }
});

test("HOTP of RFC 4226, Steam letters, and secrets that are no Base32", () => {
    const hotp = ["755224", "287082", "359152", "969429", "338314", "254676", "287922", "162583", "399871", "520489"];
    hotp.forEach((want, counter) => assert.equal(otp({ secret: b32(seed(20)), kind: "hotp", counter }, 0), want));
    assert.equal(otp({ secret: b32(seed(20)), kind: "steam" }, 59000), "PV9M4");
    assert.equal(otp({ secret: b32(seed(20)), kind: "steam" }, 1234567890000), "VHHQY");
    assert.equal(otp({ secret: "GEZD GNBV-GY3T" }, 0), otp({ secret: "gezdgnbvgy3t==" }, 0));
    assert.equal(otp({ secret: "GEZ1" }, 0), "");
});
