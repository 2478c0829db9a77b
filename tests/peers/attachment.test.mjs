// The peer's attachment encryption against an independent AES-CTR implementation (the openssl tool).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { test } from "node:test";

import { decryptAttachment, encryptAttachment } from "./attachment.mjs";

const hex = (b64) => Buffer.from(b64.replace(/-/g, "+").replace(/_/g, "/"), "base64").toString("hex");
const openssl = (args, input) => execFileSync("openssl", args, { input });

test("a file the peer encrypts decrypts with openssl, and its hash is the ciphertext's", () => {
    for (const size of [0, 1, 15, 16, 17, 100000]) {
        const plain = randomBytes(size);
        const { data, file } = encryptAttachment(plain);
        assert.equal(file.v, "v2");
        assert.equal(file.key.alg, "A256CTR");
        assert.equal(Buffer.from(file.iv, "base64").subarray(8).toString("hex"), "0".repeat(16), "counter half starts at zero");
        const back = openssl(["enc", "-d", "-aes-256-ctr", "-K", hex(file.key.k), "-iv", hex(file.iv)], data);
        assert.ok(back.equals(plain), `size ${size}`);
        const digest = openssl(["dgst", "-sha256", "-binary"], data);
        assert.equal(digest.toString("base64").replace(/=+$/, ""), file.hashes.sha256);
        assert.ok(decryptAttachment(data, file).equals(plain));
    }
});

test("a file openssl encrypts decrypts in the peer", () => {
    const key = randomBytes(32);
    const iv = Buffer.concat([randomBytes(8), Buffer.alloc(8)]);
    const plain = Buffer.from("made elsewhere ".repeat(50));
    const data = openssl(["enc", "-aes-256-ctr", "-K", key.toString("hex"), "-iv", iv.toString("hex")], plain);
    const sha = openssl(["dgst", "-sha256", "-binary"], data).toString("base64");
    const file = { v: "v2", key: { alg: "A256CTR", k: key.toString("base64url") }, iv: iv.toString("base64"), hashes: { sha256: sha } };
    assert.ok(decryptAttachment(data, file).equals(plain));
});

test("tampered or incomplete files are refused", () => {
    const { data, file } = encryptAttachment(Buffer.from("hello"));
    const flipped = Buffer.from(data);
    flipped[0] ^= 1;
    const cases = [
        ["flipped byte", flipped, file, /sha256/],
        ["no hash", data, { ...file, hashes: {} }, /lacks/],
        ["wrong algorithm", data, { ...file, key: { ...file.key, alg: "A128CTR" } }, /lacks/],
        ["short key", data, { ...file, key: { ...file.key, k: "AAAA" } }, /length/],
    ];
    for (const [what, bytes, f, error] of cases) assert.throws(() => decryptAttachment(bytes, f), error, what);
});
