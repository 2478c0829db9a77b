// Encrypted attachments as Matrix clients exchange them: AES-256-CTR over the whole file, the key as a
// JWK, a 16-byte counter block whose low 64 bits start at zero, and the SHA-256 of the ciphertext.
import { createCipheriv, createDecipheriv, createHash, randomBytes, timingSafeEqual } from "node:crypto";

const b64 = (buf) => Buffer.from(buf).toString("base64").replace(/=+$/, "");
const b64url = (buf) => Buffer.from(buf).toString("base64url");
const unb64 = (s) => Buffer.from(s.replace(/-/g, "+").replace(/_/g, "/"), "base64");

// Returns the ciphertext and the EncryptedFile object without its "url" (set once uploaded).
export function encryptAttachment(plain) {
    const key = randomBytes(32);
    const iv = Buffer.concat([randomBytes(8), Buffer.alloc(8)]);
    const cipher = createCipheriv("aes-256-ctr", key, iv);
    const data = Buffer.concat([cipher.update(plain), cipher.final()]);
    const file = {
        v: "v2",
        key: { kty: "oct", alg: "A256CTR", ext: true, key_ops: ["encrypt", "decrypt"], k: b64url(key) },
        iv: b64(iv),
        hashes: { sha256: b64(createHash("sha256").update(data).digest()) },
    };
    return { data, file };
}

export function decryptAttachment(data, file) {
    if (file?.key?.alg !== "A256CTR" || !file.key.k || !file.iv || !file.hashes?.sha256) {
        throw new Error("the EncryptedFile lacks its key, iv or sha256 hash");
    }
    const want = unb64(file.hashes.sha256);
    const got = createHash("sha256").update(data).digest();
    if (want.length !== got.length || !timingSafeEqual(want, got)) {
        throw new Error("the downloaded ciphertext does not match the EncryptedFile's sha256 hash");
    }
    const key = unb64(file.key.k);
    const iv = unb64(file.iv);
    if (key.length !== 32 || iv.length !== 16) throw new Error("the EncryptedFile's key or iv has the wrong length");
    const decipher = createDecipheriv("aes-256-ctr", key, iv);
    return Buffer.concat([decipher.update(data), decipher.final()]);
}
