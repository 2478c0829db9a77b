#!/usr/bin/python3
"""The phone's side of the sealed box, written apart from the program with python3-cryptography.

Usage: sealer.py RECIPIENT_PUBLIC_HEX INFO_HEX AAD_HEX PLAINTEXT_HEX [--reversed-salt] [--peer SECRET_HEX]
Prints the sealer's public key and the sealed text (nonce, ciphertext, tag), both in hex, one a line.
"""
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

args = [a for a in sys.argv[1:] if not a.startswith("--")]
recipient, info, aad, plain = (bytes.fromhex(a) for a in args[:4])
secret = bytes.fromhex(sys.argv[sys.argv.index("--peer") + 1]) if "--peer" in sys.argv else os.urandom(32)
own = X25519PrivateKey.from_private_bytes(secret)
own_pub = own.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
shared = own.exchange(X25519PublicKey.from_public_bytes(recipient))
salt = own_pub + recipient if "--reversed-salt" in sys.argv else recipient + own_pub
key = HKDF(hashes.SHA256(), 32, salt, info).derive(shared)
nonce = os.urandom(12)
print(own_pub.hex())
print((nonce + ChaCha20Poly1305(key).encrypt(nonce, plain, aad)).hex())
