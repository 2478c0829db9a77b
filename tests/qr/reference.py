#!/usr/bin/python3
"""Reference QR matrices from python3-qrcode (Debian's), to check the page's own encoder against.

Reads JSON lines {"hex": DATA_HEX, "version": V, "mask": M} on standard input and prints, for each, one
JSON line: the matrix as a list of strings of "1" (dark) and "0", without the quiet zone.
"""
import json
import sys

import qrcode
from qrcode.util import MODE_8BIT_BYTE, QRData

for line in sys.stdin:
    job = json.loads(line)
    code = qrcode.QRCode(version=job["version"], error_correction=qrcode.constants.ERROR_CORRECT_M,
                         mask_pattern=job["mask"], border=0)
    code.add_data(QRData(bytes.fromhex(job["hex"]), mode=MODE_8BIT_BYTE))
    code.make(fit=False)
    print(json.dumps(["".join("1" if m else "0" for m in row) for row in code.modules]), flush=True)
