#!/usr/bin/env python3
"""Writes vectors.json: known answers for the secrets layer, made with Python's `cryptography` package so
they do not share code with what they test. Every key comes from a fixed label, so a rerun gives the same
file. Run: python3 make_vectors.py > vectors.json"""
import base64
import hashlib
import hmac
import json

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw
ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b64(data):
    return base64.b64encode(data).decode().rstrip("=")


def fixed(label, n=32):
    return hashlib.sha256(label.encode()).digest()[:n]


def base58(data):
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = ALPHABET[r] + out
    for b in data:
        if b:
            break
        out = "1" + out
    return out


def recovery_key(key, prefix=b"\x8b\x01"):
    raw = prefix + key
    parity = 0
    for b in raw:
        parity ^= b
    text = base58(raw + bytes([parity]))
    return " ".join(text[i:i + 4] for i in range(0, len(text), 4))


def hkdf(ikm, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=bytes(32), info=info).derive(ikm)


def aes_ctr(key, iv, data):
    e = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    return e.update(data) + e.finalize()


def encrypt_secret(key, name, plaintext, iv):
    okm = hkdf(key, name.encode(), 64)
    ct = aes_ctr(okm[:32], iv, plaintext)
    mac = hmac.new(okm[32:], ct, hashlib.sha256).digest()
    return {"iv": b64(iv), "ciphertext": b64(ct), "mac": b64(mac)}


def iv_for(label):
    iv = bytearray(fixed(label, 16))
    iv[8] &= 0x7F
    return bytes(iv)


def canonical(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def ed_private(label):
    return ed25519.Ed25519PrivateKey.from_private_bytes(fixed(label))


def ed_public(priv):
    return b64(priv.public_key().public_bytes(*RAW))


def sign(obj, user, key_id, priv):
    signable = {k: v for k, v in obj.items() if k not in ("signatures", "unsigned")}
    sig = b64(priv.sign(canonical(signable)))
    obj.setdefault("signatures", {}).setdefault(user, {})[key_id] = sig
    return obj


def backup_encrypt(public_raw, plaintext, ephemeral_label):
    eph = x25519.X25519PrivateKey.from_private_bytes(fixed(ephemeral_label))
    shared = eph.exchange(x25519.X25519PublicKey.from_public_bytes(public_raw))
    okm = hkdf(shared, b"", 80)
    p = padding.PKCS7(128).padder()
    padded = p.update(plaintext) + p.finalize()
    e = Cipher(algorithms.AES(okm[:32]), modes.CBC(okm[64:])).encryptor()
    ct = e.update(padded) + e.finalize()
    mac = hmac.new(okm[32:64], b"", hashlib.sha256).digest()[:8]
    return {"ciphertext": b64(ct), "ephemeral": b64(eph.public_key().public_bytes(*RAW)), "mac": b64(mac)}


def session_plaintext(sender_key, ed_key, session_key, chain=()):
    return canonical({
        "algorithm": "m.megolm.v1.aes-sha2",
        "forwarding_curve25519_key_chain": list(chain),
        "sender_claimed_keys": {"ed25519": ed_key},
        "sender_key": sender_key,
        "session_key": session_key,
    })


def cross_signing_key(user, usage, priv):
    pub = ed_public(priv)
    return {"user_id": user, "usage": [usage], "keys": {"ed25519:" + pub: pub}}


def device_keys(user, device, ed_priv, curve_label):
    curve = x25519.X25519PrivateKey.from_private_bytes(fixed(curve_label))
    keys = {
        "user_id": user,
        "device_id": device,
        "algorithms": ["m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"],
        "keys": {"curve25519:" + device: b64(curve.public_key().public_bytes(*RAW)),
                 "ed25519:" + device: ed_public(ed_priv)},
    }
    return sign(keys, user, "ed25519:" + device, ed_priv)


def primitives():
    out = {}
    out["recovery_keys"] = [
        {"key": fixed(label).hex(), "text": recovery_key(fixed(label))} for label in ("rk-a", "rk-b", "rk-c")
    ] + [{"key": "00" * 32, "text": recovery_key(bytes(32))}, {"key": "ff" * 32, "text": recovery_key(b"\xff" * 32)}]
    out["recovery_key_wrong_prefix"] = recovery_key(fixed("rk-a"), b"\x8b\x02")

    key = fixed("ssss-key")
    out["secret_storage"] = {
        "key": key.hex(),
        "check": {"iv": b64(iv_for("check-iv")), "mac": encrypt_secret(key, "", bytes(32), iv_for("check-iv"))["mac"]},
        "secrets": [
            {"name": name, "plaintext": plain, "iv": b64(iv_for(name)),
             "encrypted": encrypt_secret(key, name, plain.encode(), iv_for(name))}
            for name, plain in (("m.cross_signing.master", b64(fixed("some seed"))),
                                ("m.megolm_backup.v1", b64(fixed("backup"))),
                                ("ru.dastrin.drelt.test", "короткий"),
                                ("ru.dastrin.drelt.empty", ""))
        ],
    }
    salt = "saltsaltsaltsaltsaltsaltsaltsalt"
    pp_key = hashlib.pbkdf2_hmac("sha512", "correct horse battery".encode(), salt.encode(), 1000, 32)
    out["passphrase"] = {"passphrase": "correct horse battery", "salt": salt, "iterations": 1000,
                         "key": pp_key.hex()}

    signer = ed_private("signer")
    obj = {"b": [1, 2, {"z": None, "a": True}], "a": "日本語", "unsigned": {"age": 5},
           "signatures": {"@other:example.org": {"ed25519:X": "kept"}}}
    signed = sign(json.loads(json.dumps(obj)), "@alice:example.org", "ed25519:DEV", signer)
    out["signing"] = {"seed": fixed("signer").hex(), "public": ed_public(signer), "object": obj,
                      "signable": canonical({k: v for k, v in obj.items() if k not in ("signatures", "unsigned")}).decode(),
                      "signature": signed["signatures"]["@alice:example.org"]["ed25519:DEV"]}

    bk = x25519.X25519PrivateKey.from_private_bytes(fixed("backup-private"))
    bpub = bk.public_key().public_bytes(*RAW)
    plain = session_plaintext("senderCurveKey", "senderEdKey", "U2Vzc2lvbktleQ", ["chain1"])
    out["backup_session"] = {
        "private": fixed("backup-private").hex(), "public": b64(bpub), "ephemeral": fixed("eph-1").hex(),
        "plaintext": plain.decode(), "session_data": backup_encrypt(bpub, plain, "eph-1"),
    }
    return out


def peer_account():
    """An account as an independent peer set it up: secret storage, cross-signing, a signed backup."""
    user = "@ivan:drelt.test"
    storage_key = fixed("peer ssss")
    key_id = "PeerKeyId1"
    master, ssk, usk = ed_private("peer master"), ed_private("peer ssk"), ed_private("peer usk")
    phone = ed_private("peer phone device")
    ours = ed_private("our device")

    master_key = cross_signing_key(user, "master", master)
    master_key = sign(master_key, user, "ed25519:PHONE", phone)
    ssk_key = sign(cross_signing_key(user, "self_signing", ssk), user, "ed25519:" + ed_public(master), master)
    usk_key = sign(cross_signing_key(user, "user_signing", usk), user, "ed25519:" + ed_public(master), master)
    phone_keys = device_keys(user, "PHONE", phone, "peer phone curve")
    phone_keys = sign(phone_keys, user, "ed25519:" + ed_public(ssk), ssk)
    our_keys = device_keys(user, "DRELTDEV", ours, "our curve")
    our_keys["unsigned"] = {"device_display_name": "drelt"}

    other = "@olga:drelt.test"
    other_master = ed_private("olga master")
    olga_master_key = cross_signing_key(other, "master", other_master)

    keys_query = {
        "device_keys": {user: {"PHONE": phone_keys, "DRELTDEV": our_keys}},
        "master_keys": {user: master_key, other: olga_master_key},
        "self_signing_keys": {user: ssk_key},
        "user_signing_keys": {user: usk_key},
    }

    backup_priv = x25519.X25519PrivateKey.from_private_bytes(fixed("peer backup"))
    backup_pub = backup_priv.public_key().public_bytes(*RAW)
    auth = {"public_key": b64(backup_pub)}
    auth = sign(auth, user, "ed25519:" + ed_public(master), master)
    auth = sign(auth, user, "ed25519:PHONE", phone)
    backup_version = {"algorithm": "m.megolm_backup.v1.curve25519-aes-sha2", "auth_data": auth,
                      "count": 3, "etag": "1", "version": "7"}

    evil = ed_private("evil device")
    untrusted_auth = sign({"public_key": b64(backup_pub)}, user, "ed25519:EVIL", evil)
    forged_auth = json.loads(json.dumps(auth))
    forged_auth["public_key"] = b64(x25519.X25519PrivateKey.from_private_bytes(fixed("server's own")).public_key()
                                    .public_bytes(*RAW))

    sessions = {}
    phone_curve = phone_keys["keys"]["curve25519:PHONE"]
    for room, sid, label in (("!room1:drelt.test", "sessionA", "s1"), ("!room1:drelt.test", "sessionB", "s2"),
                             ("!room2:drelt.test", "sessionC", "s3")):
        session_key = b64(fixed("megolm " + label, 32) * 7)
        plain = session_plaintext(phone_curve, ed_public(phone), session_key)
        sessions.setdefault(room, {})[sid] = {
            "first_message_index": 0 if label != "s2" else 4, "forwarded_count": 0, "is_verified": label != "s3",
            "session_data": backup_encrypt(backup_pub, plain, "eph " + label),
            "expected_session_key": session_key,
        }
    backup_keys = {"rooms": {room: {"sessions": {sid: {k: v for k, v in data.items() if k != "expected_session_key"}
                                                 for sid, data in s.items()}} for room, s in sessions.items()}}
    expected = {room: {sid: data["expected_session_key"] for sid, data in s.items()} for room, s in sessions.items()}

    account_data = {
        "m.secret_storage.default_key": {"key": key_id},
        "m.secret_storage.key." + key_id: {
            "algorithm": "m.secret_storage.v1.aes-hmac-sha2", "name": "Recovery key",
            "iv": b64(iv_for("peer check")),
            "mac": encrypt_secret(storage_key, "", bytes(32), iv_for("peer check"))["mac"],
        },
    }
    for name, secret in (("m.cross_signing.master", b64(fixed("peer master"))),
                         ("m.cross_signing.self_signing", b64(fixed("peer ssk"))),
                         ("m.cross_signing.user_signing", b64(fixed("peer usk"))),
                         ("m.megolm_backup.v1", b64(fixed("peer backup")))):
        account_data[name] = {"encrypted": {key_id: encrypt_secret(storage_key, name, secret.encode(), iv_for(name))}}

    text = recovery_key(storage_key)
    groups = text.split(" ")
    typed = "  " + " ".join(groups[:4]) + "\n\t" + " ".join(groups[4:8]) + "\r\n" + "  ".join(groups[8:]) + " \n"
    return {
        "user_id": user, "device_id": "DRELTDEV", "device_seed": fixed("our device").hex(),
        "seeds": {"master": fixed("peer master").hex(), "self_signing": fixed("peer ssk").hex(),
                  "user_signing": fixed("peer usk").hex(), "backup": fixed("peer backup").hex(),
                  "phone": fixed("peer phone device").hex()},
        "other_user_id": other,
        "recovery_key": text, "recovery_key_typed": typed,
        "wrong_recovery_key": recovery_key(fixed("some other key")),
        "account_data": account_data, "keys_query": keys_query,
        "backup_version": backup_version,
        "untrusted_backup_version": dict(backup_version, auth_data=untrusted_auth),
        "forged_backup_version": dict(backup_version, auth_data=forged_auth),
        "backup_keys": backup_keys, "expected_session_keys": expected,
    }


if __name__ == "__main__":
    print(json.dumps({"primitives": primitives(), "peer_account": peer_account()}, indent=1, ensure_ascii=False))
