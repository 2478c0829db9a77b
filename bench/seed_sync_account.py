#!/usr/bin/env python3
"""Seeds an account on a test homeserver with N rooms and M messages through the client-server API, then
records that account's initial /sync answer (with drelt's filter) for `bench-sync --answer FILE`.

    bench/seed_sync_account.py --rooms 500 --events 20000 --answer /tmp/answer.json

The homeserver and its registration secret come from DRELT_TEST_HS and DRELT_TEST_HS_SECRET (source the
env.sh of a running test session). Seeding 500 rooms and 20,000 messages takes about 20 minutes on
Synapse with SQLite: keep a copy of its data folder afterwards. The account's credentials go to
--account FILE (mode 0600), never to the output.
"""
import argparse
import concurrent.futures
import hashlib
import hmac
import json
import os
import sys
import time
import urllib.parse
import urllib.request

HS = os.environ.get("DRELT_TEST_HS", "")
SECRET = os.environ.get("DRELT_TEST_HS_SECRET", "")


def call(method, path, token=None, body=None, query=None, timeout=120):
    url = HS + path + ("?" + urllib.parse.urlencode(query) if query else "")
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method)
    req.add_header("Content-Type", "application/json")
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rooms", type=int, default=500)
    ap.add_argument("--events", type=int, default=20000)
    ap.add_argument("--answer", help="where to write the initial sync answer")
    ap.add_argument("--account", help="where to write the seeded account (mode 0600)")
    ap.add_argument("--timeline-limit", type=int, default=20)
    ap.add_argument("--jobs", type=int, default=4)
    a = ap.parse_args()
    if not HS or not SECRET:
        sys.exit("DRELT_TEST_HS and DRELT_TEST_HS_SECRET are not set: source the env.sh of a test session")

    stamp = str(int(time.time()))
    me = register("bench" + stamp)
    peer = register("benchpeer" + stamp)
    t0 = time.time()

    def make_room(i):
        body = {"preset": "private_chat", "invite": [me["user_id"]]}
        if i % 2 == 0:
            body["name"] = f"Bench room {i}"
        room = call("POST", "/_matrix/client/v3/createRoom", peer["access_token"], body)["room_id"]
        call("POST", f"/_matrix/client/v3/join/{q(room)}", me["access_token"], {})
        return room

    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        rooms = list(pool.map(make_room, range(a.rooms)))
    print(f"{a.rooms} rooms in {time.time() - t0:.0f} s", flush=True)

    def send(i):
        room = rooms[i % len(rooms)]
        sender = me if i % 5 == 0 else peer
        call("PUT", f"/_matrix/client/v3/rooms/{q(room)}/send/m.room.message/b{stamp}-{i}", sender["access_token"],
             {"msgtype": "m.text", "body": f"benchmark message {i}"})
        if (i + 1) % 1000 == 0:
            print(f"{i + 1} messages after {time.time() - t0:.0f} s", flush=True)

    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        list(pool.map(send, range(a.events)))
    print(f"seeded in {time.time() - t0:.0f} s", flush=True)

    if a.account:
        fd = os.open(a.account, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(me, f)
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
