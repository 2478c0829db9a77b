#!/usr/bin/env python3
"""Seeds a large account on a test homeserver through the client-server API: rooms of several kinds
(direct chats, groups with other members, encrypted rooms), messages with replies, edits, reactions and
pictures. Optionally records the account's initial /sync answer (with drelt's filter) for
`bench-sync --answer FILE`, and keeps a copy of the homeserver's database so later runs restore it in
seconds instead of seeding again.

    bench/seed_sync_account.py --rooms 500 --events 20000 --account /tmp/large.json --keep /var/tmp/large
    bench/seed_sync_account.py --restore /var/tmp/large --account /tmp/large.json

The homeserver, its registration secret and its control command come from DRELT_TEST_HS,
DRELT_TEST_HS_SECRET and DRELT_TEST_SYNAPSE (run it inside tests/env/session). Seeding 500 rooms and
20,000 messages takes about 20 minutes on Synapse with SQLite. The account's credentials go to
--account FILE (mode 0600), never to the output. Encrypted rooms carry their encryption state and
members, but no messages: a room key seeded now could not reach a device that signs in later.
"""
import argparse
import concurrent.futures
import hashlib
import hmac
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.parse
import urllib.request
import struct
import zlib

HS = os.environ.get("DRELT_TEST_HS", "")
SECRET = os.environ.get("DRELT_TEST_HS_SECRET", "")
CONTROL = os.environ.get("DRELT_TEST_SYNAPSE", "")


def call(method, path, token=None, body=None, query=None, timeout=120, raw=None, content_type=None):
    url = HS + path + ("?" + urllib.parse.urlencode(query) if query else "")
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    req = urllib.request.Request(url, data=data, method=method)
    req.add_header("Content-Type", content_type or "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    for attempt in range(5):
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            if e.code == 429 and attempt < 4:
                time.sleep(1 + attempt)
                continue
            raise SystemExit(f"{method} {path.split('?')[0]} answered {e.code}")


def register(localpart):
    nonce = call("GET", "/_synapse/admin/v1/register")["nonce"]
    password = "pw-" + localpart
    mac = hmac.new(SECRET.encode(), b"\0".join([nonce.encode(), localpart.encode(), password.encode(), b"notadmin"]),
                   hashlib.sha1).hexdigest()
    r = call("POST", "/_synapse/admin/v1/register",
             body={"nonce": nonce, "username": localpart, "password": password, "admin": False, "mac": mac})
    return {"user_id": r["user_id"], "access_token": r["access_token"], "device_id": r["device_id"],
            "localpart": localpart, "password": password}


def q(s):
    return urllib.parse.quote(s, safe="")


def small_png(w=64, h=48):
    """A plain PNG picture, made here so the seed needs no file of its own."""
    raw = b"".join(b"\0" + b"".join(bytes((x * 4 % 256, y * 5 % 256, 128)) for x in range(w)) for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def synapse(command):
    if not CONTROL:
        sys.exit("DRELT_TEST_SYNAPSE is not set: run inside tests/env/session")
    subprocess.run([CONTROL, command], check=True, stdout=subprocess.DEVNULL)


def datadir():
    return subprocess.run([CONTROL, "datadir"], check=True, capture_output=True, text=True).stdout.strip()


KEPT = ["homeserver.db", "media_store"]


def keep(to):
    """Copies the homeserver's database and media, stopped so the copy is whole."""
    synapse("stop")
    try:
        os.makedirs(to, exist_ok=True)
        for name in KEPT:
            src, dst = os.path.join(datadir(), name), os.path.join(to, name)
            if os.path.isdir(dst):
                shutil.rmtree(dst)
            if os.path.isdir(src):
                shutil.copytree(src, dst)
            elif os.path.exists(src):
                shutil.copy2(src, dst)
    finally:
        synapse("start")


def restore(frm):
    synapse("stop")
    try:
        for name in KEPT:
            src, dst = os.path.join(frm, name), os.path.join(datadir(), name)
            for old in (dst, dst + "-wal", dst + "-shm"):
                if os.path.isdir(old):
                    shutil.rmtree(old)
                elif os.path.exists(old):
                    os.remove(old)
            if os.path.isdir(src):
                shutil.copytree(src, dst)
            elif os.path.exists(src):
                shutil.copy2(src, dst)
    finally:
        synapse("start")


def write_account(path, account):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(account, f)


def seed(a):
    stamp = str(int(time.time()))
    me = register("bench" + stamp)
    members = [register(f"benchm{i}x{stamp}") for i in range(a.members)]
    t0 = time.time()
    png = small_png()
    picture = call("POST", "/_matrix/media/v3/upload", members[0]["access_token"], raw=png,
                   content_type="image/png", query={"filename": "picture.png"})["content_uri"]

    # Room i: a direct chat with member i for the first `direct`, then encrypted rooms, then groups of
    # three members.
    def kind(i):
        if i < a.direct:
            return "direct"
        return "encrypted" if i < a.direct + a.encrypted else "group"

    def make_room(i):
        owner = members[i % len(members)]
        others = [] if kind(i) == "direct" else [members[(i + k) % len(members)] for k in (1, 2)]
        body = {"preset": "private_chat", "invite": [me["user_id"]] + [o["user_id"] for o in others]}
        if kind(i) == "direct":
            body["is_direct"] = True
        else:
            body["name"] = f"Bench room {i}"
        if kind(i) == "encrypted":
            body["initial_state"] = [{"type": "m.room.encryption", "state_key": "",
                                      "content": {"algorithm": "m.megolm.v1.aes-sha2"}}]
        room = call("POST", "/_matrix/client/v3/createRoom", owner["access_token"], body)["room_id"]
        for who in [me] + others:
            call("POST", f"/_matrix/client/v3/join/{q(room)}", who["access_token"], {})
        return room

    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        rooms = list(pool.map(make_room, range(a.rooms)))
    direct = {}
    for i in range(min(a.direct, a.rooms)):
        direct.setdefault(members[i % len(members)]["user_id"], []).append(rooms[i])
    call("PUT", f"/_matrix/client/v3/user/{q(me['user_id'])}/account_data/m.direct", me["access_token"], direct)
    print(f"{a.rooms} rooms ({a.direct} direct, {a.encrypted} encrypted) in {time.time() - t0:.0f} s", flush=True)

    plain = [i for i in range(a.rooms) if kind(i) != "encrypted"]
    last = {}  # the last event of each room, for replies, edits and reactions

    def send(n):
        r = plain[n % len(plain)]
        room = rooms[r]
        sender = me if n % 5 == 0 else members[(r + n % 3) % len(members)]
        if kind(r) == "direct" and sender is not me:
            sender = members[r % len(members)]
        path = f"/_matrix/client/v3/rooms/{q(room)}/send"
        txn = f"b{stamp}-{n}"
        prev = last.get(room)
        if n % 120 == 7:
            content = {"msgtype": "m.image", "body": "picture.png", "url": picture,
                       "info": {"mimetype": "image/png", "w": 64, "h": 48, "size": len(png)}}
        elif prev and n % 17 == 3:
            content = {"msgtype": "m.text", "body": f"reply {n}", "m.relates_to": {"m.in_reply_to": {"event_id": prev[0]}}}
        elif prev and n % 23 == 5 and prev[1] == sender["user_id"]:
            content = {"msgtype": "m.text", "body": f"* edited {n}", "m.new_content": {"msgtype": "m.text", "body": f"edited {n}"},
                       "m.relates_to": {"rel_type": "m.replace", "event_id": prev[0]}}
        elif prev and n % 11 == 4:
            call("PUT", f"{path}/m.reaction/{txn}", sender["access_token"],
                 {"m.relates_to": {"rel_type": "m.annotation", "event_id": prev[0], "key": "👍"}})
            return
        else:
            content = {"msgtype": "m.text", "body": f"benchmark message {n}"}
        ev = call("PUT", f"{path}/m.room.message/{txn}", sender["access_token"], content)["event_id"]
        last[room] = (ev, sender["user_id"])
        if (n + 1) % 1000 == 0:
            print(f"{n + 1} messages after {time.time() - t0:.0f} s", flush=True)

    # Each room's messages go out from one task in order; rooms side by side.
    def send_room(r_index):
        for n in range(r_index, a.events, len(plain)):
            send(n)

    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        list(pool.map(send_room, range(len(plain))))
    print(f"seeded in {time.time() - t0:.0f} s", flush=True)
    me["rooms"] = a.rooms
    return me


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rooms", type=int, default=500)
    ap.add_argument("--events", type=int, default=20000)
    ap.add_argument("--direct", type=int, default=50, help="direct chats among the rooms")
    ap.add_argument("--encrypted", type=int, default=50, help="encrypted rooms among the rooms")
    ap.add_argument("--members", type=int, default=50, help="other members")
    ap.add_argument("--answer", help="where to write the initial sync answer")
    ap.add_argument("--account", help="where to write the seeded account (mode 0600)")
    ap.add_argument("--keep", help="keep a copy of the homeserver's data here after seeding")
    ap.add_argument("--restore", help="restore the homeserver's data kept here instead of seeding")
    ap.add_argument("--timeline-limit", type=int, default=20)
    ap.add_argument("--jobs", type=int, default=4)
    a = ap.parse_args()
    if not HS or not SECRET:
        sys.exit("DRELT_TEST_HS and DRELT_TEST_HS_SECRET are not set: run inside tests/env/session")

    if a.restore:
        t0 = time.time()
        restore(a.restore)
        with open(os.path.join(a.restore, "account.json")) as f:
            me = json.load(f)
        print(f"restored in {time.time() - t0:.1f} s", flush=True)
    else:
        me = seed(a)
        if a.keep:
            keep(a.keep)
            write_account(os.path.join(a.keep, "account.json"), me)
    if a.account:
        write_account(a.account, me)
    if a.answer:
        lazy = {"lazy_load_members": True}
        flt = {"room": {"state": lazy, "timeline": dict(lazy, limit=a.timeline_limit)},
               "presence": {"not_types": ["*"]}}
        t1 = time.time()
        answer = call("GET", "/_matrix/client/v3/sync", me["access_token"],
                      query={"filter": json.dumps(flt), "set_presence": "offline", "timeout": "0"}, timeout=600)
        print(f"initial sync answered in {time.time() - t1:.1f} s", flush=True)
        with open(a.answer, "w") as f:
            json.dump(answer, f)


if __name__ == "__main__":
    main()
