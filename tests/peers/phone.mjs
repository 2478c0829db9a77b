// The phone's side of the vault, as the tests play it with Node's own crypto: the vault key and its id,
// the key sealed for a computer's request ("give"), the codes snapshot under the key ("codes"), and the
// one-time codes the phone shows, computed here independently of the program.
import {
    createCipheriv, createDecipheriv, createHash, createHmac, createPublicKey, diffieHellman, generateKeyPairSync,
    hkdfSync, randomBytes,
} from "node:crypto";

export const GIVE_INFO = "qavu.vault.give.v1";
export const CODES_AAD = "qavu.vault.codes.v1";
export const PHONE_TAG = "ru.dastrin.qavu.vault";

// The first 4 bytes of SHA-256 over the key, in lowercase hex.
export function keyId(key) {
    return createHash("sha256").update(key).digest().subarray(0, 4).toString("hex");
}

function rawPublic(publicKey) {
    return Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
}

function x25519Public(raw) {
    if (raw.length !== 32) throw new Error(`an X25519 public key has 32 bytes, not ${raw.length}`);
    return createPublicKey({ key: { kty: "OKP", crv: "X25519", x: raw.toString("base64url") }, format: "jwk" });
}

export function aeadSeal(key, plain, aad, nonce = randomBytes(12)) {
    const c = createCipheriv("chacha20-poly1305", key, nonce, { authTagLength: 16 });
    c.setAAD(Buffer.from(aad), { plaintextLength: plain.length });
    return Buffer.concat([nonce, c.update(plain), c.final(), c.getAuthTag()]);
}

export function aeadOpen(key, sealed, aad) {
    const d = createDecipheriv("chacha20-poly1305", key, sealed.subarray(0, 12), { authTagLength: 16 });
    d.setAAD(Buffer.from(aad), { plaintextLength: sealed.length - 28 });
    d.setAuthTag(sealed.subarray(sealed.length - 16));
    return Buffer.concat([d.update(sealed.subarray(12, sealed.length - 16)), d.final()]);
}

// The vault key sealed for a request: X25519 of a fresh phone pair and the request's key, HKDF-SHA256 with
// the request's key then the phone's as the salt, the computer's `dev` in the associated data.
export function sealGive(vaultKey, askPub, dev) {
    const computer = Buffer.from(askPub, "base64");
    const { privateKey, publicKey } = generateKeyPairSync("x25519");
    const phonePub = rawPublic(publicKey);
    const shared = diffieHellman({ privateKey, publicKey: x25519Public(computer) });
    const key = Buffer.from(hkdfSync("sha256", shared, Buffer.concat([computer, phonePub]), GIVE_INFO, 32));
    const ct = aeadSeal(key, vaultKey, `${GIVE_INFO}:${dev}`);
    return { pub: phonePub.toString("base64"), ct: ct.toString("base64") };
}

// The codes snapshot {v: 1, items} under the vault key.
export function sealCodes(vaultKey, items, v = 1) {
    return aeadSeal(vaultKey, Buffer.from(JSON.stringify({ v, items })), CODES_AAD).toString("base64");
}

const B32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

export function base32(text) {
    let bits = 0;
    let value = 0;
    const out = [];
    for (const ch of text.replace(/[\s=-]/g, "").toUpperCase()) {
        const v = B32.indexOf(ch);
        if (v < 0) return null;
        value = (value << 5) | v;
        bits += 5;
        if (bits >= 8) {
            out.push((value >>> (bits - 8)) & 0xff);
            bits -= 8;
        }
    }
    return Buffer.from(out);
}

const STEAM = "23456789BCDFGHJKMNPQRTVWXY";

// The code an authenticator shows for an entry at a moment (milliseconds).
export function otp(code, nowMs) {
    const key = base32(code.secret ?? "");
    if (!key) return "";
    const kind = code.kind ?? "totp";
    const period = Math.max(Number(code.period ?? 30), 1);
    const factor = kind === "hotp" ? BigInt(code.counter ?? 0) : BigInt(Math.floor(Math.floor(nowMs / 1000) / period));
    const msg = Buffer.alloc(8);
    msg.writeBigUInt64BE(factor);
    const hash = { SHA256: "sha256", SHA512: "sha512" }[code.algo] ?? "sha1";
    const mac = createHmac(hash, key).update(msg).digest();
    const at = mac[mac.length - 1] & 0x0f;
    let value = mac.readUInt32BE(at) & 0x7fffffff;
    if (kind === "steam") {
        let s = "";
        for (let i = 0; i < 5; i++) {
            s += STEAM[value % 26];
            value = Math.floor(value / 26);
        }
        return s;
    }
    const digits = Math.min(Math.max(Number(code.digits ?? 6), 5), 8);
    return String(value % 10 ** digits).padStart(digits, "0");
}
