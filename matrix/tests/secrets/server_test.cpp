// Against the test homeserver: a peer device sets up cross-signing, secret storage and a signed backup; this
// device recovers with the typed recovery key, has its signature accepted by the server, and reads the
// backup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "drelt/matrix/crypto/machine.hpp"
#include "drelt/matrix/secrets/backup_session.hpp"
#include "drelt/matrix/secrets/recovery.hpp"
#include "drelt/matrix/secrets/recovery_key.hpp"
#include "drelt/matrix/secrets/signed_json.hpp"
#include "drelt/matrix/secrets/trust.hpp"
#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/testenv.hpp"

namespace drelt::matrix::secrets {
namespace {

using nlohmann::json;
using namespace drelt::testsupport;

// Percent-encodes a string byte by byte so that it fits into one path segment. Letters, digits and
// the four marks below stay as they are, and "@a:b" becomes "%40a%3Ab". User, room and account
// data ids need this because they contain such characters.
std::string escape(const std::string& s) {
    std::string out;
    // The bytes are read as unsigned because std::isalnum must not be given a negative value. A
    // signed byte above 0x7F would also print as more than two hex digits.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for the percent sign, two hex digits and the closing zero.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// One signed-in device of an account. Its calls go out under its own token, so two Clients with
// the same user id act as two devices of that user.
struct Client {
    std::string user_id;
    std::string token;
    std::string device_id;

    // Answers whatever status comes back, for calls where an error is expected or handled.
    HttpAnswer call(const std::string& method, const std::string& path, const json& body = nullptr) const {
        HttpOptions o;
        o.method = method;
        o.token = token;
        // Null means no body at all, while an empty object would be sent as "{}".
        if (!body.is_null()) o.body = body.dump();
        return http(homeserver() + "/_matrix/client/v3" + path, o);
    }
    // For calls that must succeed. It returns a value, so it uses EXPECT and not ASSERT, which can
    // only leave a void function. After a failure the test goes on with a null object.
    json ok(const std::string& method, const std::string& path, const json& body = nullptr) const {
        auto a = call(method, path, body);
        EXPECT_EQ(a.status, 200) << method << " " << path << ": " << a.body;
        return a.status == 200 ? a.json() : json();
    }
    void put_account_data(const std::string& type, const json& content) const {
        ok("PUT", "/user/" + escape(user_id) + "/account_data/" + escape(type), content);
    }
    // Null when the server has no such entry, without failing the test, so callers check for it
    // themselves.
    json account_data(const std::string& type) const {
        auto a = call("GET", "/user/" + escape(user_id) + "/account_data/" + escape(type));
        return a.status == 200 ? a.json() : json();
    }
    // An empty list of devices asks for all devices of the user.
    json own_keys() const { return ok("POST", "/keys/query", {{"device_keys", {{user_id, json::array()}}}}); }
};

Key32 fresh_key() {
    Key32 k;
    EXPECT_TRUE(random_bytes(k.data(), 32));
    return k;
}

// Device keys signed by the device's own Ed25519 key, as a device uploads them.
json device_keys(const Client& c, const Ed25519Seed& seed) {
    // The signing key comes from the caller's seed, because later steps sign with it or compare
    // against it.
    std::string ed = base64_encode(*ed25519_public(seed));
    // The private half is dropped here, so this device could not open an Olm message; the tests
    // that use it need just the published key. It also means that a second call gives different
    // device keys for the same seed.
    std::string curve = base64_encode(*x25519_public(fresh_key()));
    json keys = {{"user_id", c.user_id},
                 {"device_id", c.device_id},
                 {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
                 {"keys", {{"curve25519:" + c.device_id, curve}, {"ed25519:" + c.device_id, ed}}}};
    return *sign_json(keys, c.user_id, "ed25519:" + c.device_id, seed);
}

// The id of a cross-signing key is its own public key, where a device key is named after the
// device. The result is unsigned; the callers sign the self-signing and user-signing keys with the
// master key.
json cross_signing_key(const std::string& user, const char* usage, const Ed25519Seed& seed) {
    std::string pub = base64_encode(*ed25519_public(seed));
    return {{"user_id", user}, {"usage", {usage}}, {"keys", {{"ed25519:" + pub, pub}}}};
}

std::string key_id_of(const Ed25519Seed& seed) {
    return "ed25519:" + base64_encode(*ed25519_public(seed));
}

// Stores one secret the way another client would, as encrypted Base64 text under the secret's own
// account data type. The id "peerkey" must match the description and the default key that the test
// writes. A failed ASSERT leaves this function but not the test that called it.
void put_secret(const Client& c, const Key32& storage_key, std::string_view name, const Key32& value) {
    std::string b64 = base64_encode(value.data(), 32);
    auto content = secret_content(storage_key, "peerkey", name,
                                  reinterpret_cast<const std::uint8_t*>(b64.data()), b64.size());
    ASSERT_TRUE(content);
    c.put_account_data(std::string(name), *content);
}

TEST(RecoveryOnServer, PeerSetUpThenThisDeviceRecoversAndIsCrossSigned) {
    Account account = register_user("recovery");
    Client ours{account.user_id, account.access_token, account.device_id};
    // Signs in a second time to the same account with a chosen device id, which gives the phone a
    // token of its own.
    auto login = http(homeserver() + "/_matrix/client/v3/login",
                      {.method = "POST",
                       .body = json{{"type", "m.login.password"},
                                    {"identifier", {{"type", "m.id.user"}, {"user", account.localpart}}},
                                    {"password", account.password},
                                    {"device_id", "PHONE"}}
                                   .dump()});
    ASSERT_EQ(login.status, 200) << login.body;
    Client phone{account.user_id, login.json()["access_token"], "PHONE"};

    // This device publishes its keys, as it would on first sign-in.
    Key32 our_seed = fresh_key();
    ours.ok("POST", "/keys/upload", {{"device_keys", device_keys(ours, our_seed)}});

    // The phone: device keys, cross-signing, its own device cross-signed, secret storage, a signed backup.
    Key32 phone_seed = fresh_key(), master = fresh_key(), ssk = fresh_key(), usk = fresh_key();
    Key32 storage_key = fresh_key(), backup_key = fresh_key();
    const std::string& me = account.user_id;
    // Kept in a variable because device_keys draws a new Curve25519 key on each call. The
    // signature upload and the room keys below must refer to the very keys that were uploaded
    // here.
    json phone_device = device_keys(phone, phone_seed);
    phone.ok("POST", "/keys/upload", {{"device_keys", phone_device}});
    // The master key signs the other two, which is what ties them to the identity.
    json upload = {{"master_key", cross_signing_key(me, "master", master)},
                   {"self_signing_key",
                    *sign_json(cross_signing_key(me, "self_signing", ssk), me, key_id_of(master), master)},
                   {"user_signing_key",
                    *sign_json(cross_signing_key(me, "user_signing", usk), me, key_id_of(master), master)}};
    // The server may want the password again before it takes cross-signing keys. The first attempt
    // then gets 401 with a session id, and the second repeats the upload with the password and
    // that session. A server that accepts at once skips the second attempt.
    auto first = phone.call("POST", "/keys/device_signing/upload", upload);
    if (first.status == 401) {
        upload["auth"] = {{"type", "m.login.password"},
                          {"identifier", {{"type", "m.id.user"}, {"user", account.localpart}}},
                          {"password", account.password},
                          {"session", first.json().value("session", "")}};
        first = phone.call("POST", "/keys/device_signing/upload", upload);
    }
    ASSERT_EQ(first.status, 200) << first.body;
    json phone_signed = *sign_json(phone_device, me, key_id_of(ssk), ssk);
    auto phone_sig = phone.ok("POST", "/keys/signatures/upload", {{me, {{"PHONE", phone_signed}}}});
    // The server answers 200 even when it turns a signature down and lists those under failures,
    // so the status alone proves nothing.
    EXPECT_TRUE(phone_sig.value("failures", json::object()).empty()) << phone_sig.dump();

    phone.put_account_data("m.secret_storage.key.peerkey",
                           *make_key_description(storage_key, "Recovery key"));
    phone.put_account_data("m.secret_storage.default_key", default_key_content("peerkey"));
    put_secret(phone, storage_key, master_secret, master);
    put_secret(phone, storage_key, self_signing_secret, ssk);
    put_secret(phone, storage_key, user_signing_secret, usk);
    put_secret(phone, storage_key, backup_secret, backup_key);

    PublicKey32 backup_public = *x25519_public(backup_key);
    // The public key is derived from the same backup key that went into secret storage, so
    // recovery can match the stored secret to this backup.
    json auth = {{"public_key", base64_encode(backup_public)}};
    // Signed by the master key and by the phone's device key, both of which belong to the account.
    auth = *sign_json(auth, me, key_id_of(master), master);
    auth = *sign_json(auth, me, "ed25519:PHONE", phone_seed);
    json created =
        phone.ok("POST", "/room_keys/version", {{"algorithm", backup_algorithm}, {"auth_data", auth}});
    std::string version = created.value("version", "");
    ASSERT_FALSE(version.empty());
    std::vector<BackedUpRoomKey> history;
    for (const char* sid : {"sessionA", "sessionB"}) {
        BackedUpRoomKey k;
        k.room_id = "!history:localhost";
        k.session_id = sid;
        k.sender_key = phone_device["keys"]["curve25519:PHONE"];
        k.sender_claimed_keys = {{"ed25519", phone_device["keys"]["ed25519:PHONE"]}};
        // A made-up text and no real Megolm key. This test opens no room session; it checks that
        // the text comes back unchanged.
        k.session_key = SecureString(std::string("AgAAAAB") + sid);
        history.push_back(std::move(k));
    }
    auto body = backup_upload_body(backup_public, history);
    ASSERT_TRUE(body);
    // The keys go to the version just created, and the count must show that both arrived.
    json stored = phone.ok("PUT", "/room_keys/keys?version=" + version, *body);
    EXPECT_EQ(stored.value("count", 0), 2);

    // This device: fetch what it needs, recover with the key as typed, follow up.
    AccountData data;
    for (std::string type :
         {"m.secret_storage.default_key", "m.secret_storage.key.peerkey", "m.cross_signing.master",
          "m.cross_signing.self_signing", "m.cross_signing.user_signing", "m.megolm_backup.v1"}) {
        json content = ours.account_data(type);
        // A missing entry stops the test here, where its type can be named, and not later as a
        // recovery failure.
        ASSERT_FALSE(content.is_null()) << type;
        data[type] = content;
    }
    json query = ours.own_keys();
    auto own = identity_from_keys_query(query, me);
    ASSERT_TRUE(own);
    ASSERT_TRUE(own->self_signing && own->user_signing);
    auto backup = parse_backup_version(ours.ok("GET", "/room_keys/version"));
    ASSERT_TRUE(backup);
    // Everything is on the server but this device holds nothing yet.
    EXPECT_EQ(recovery_state(data, {}), RecoveryState::incomplete);

    std::string typed = std::string(encode_recovery_key(storage_key).view());
    // Groups of four characters put blanks at 4, 9, 14 and so on. Starting at 14 and stepping by
    // 15 turns every third blank into a line break: 14, 29 and 44.
    for (std::size_t at = 14; at < typed.size(); at += 15) typed[at] = '\n';
    // A freshly made key is well-formed, so the refusal comes from the storage's check and not
    // from decoding the text.
    auto wrong = recover_with_key(encode_recovery_key(fresh_key()).view(), {data, &*own, &*backup});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().fault, Fault::wrong_key);
    auto secrets = recover_with_key("  " + typed + "\n", {data, &*own, &*backup});
    ASSERT_TRUE(secrets) << secrets.error().what;
    EXPECT_EQ(recovery_state(data, secrets->held()), RecoveryState::enabled);

    json own_devices = query["device_keys"][me];
    // The last arguments are this device's real public key, which must equal the one published
    // under its id, and the backup to be judged.
    auto next = follow_up(*secrets, *own, own_devices, ours.device_id, *ed25519_public(our_seed), &*backup);
    EXPECT_TRUE(next.own_identity_trusted);
    EXPECT_FALSE(next.backup_refused) << next.backup_refused->what;
    ASSERT_TRUE(next.device_signature_upload);
    // This device uploads its own new signature, made with the self-signing key it has just
    // recovered.
    auto sig = ours.ok("POST", "/keys/signatures/upload", *next.device_signature_upload);
    EXPECT_TRUE(sig.value("failures", json::object()).empty()) << sig.dump();

    // The server now hands out this device cross-signed.
    json after = ours.own_keys();
    auto own_after = identity_from_keys_query(after, me);
    ASSERT_TRUE(own_after);
    // The trust in the owner is given as verified, so the result depends on the signature that the
    // server now returns.
    EXPECT_EQ(device_trust(after["device_keys"][me][ours.device_id], *own_after, UserTrust::verified),
              DeviceTrust::verified);

    // History this device was never sent keys for: whole backup and one room.
    auto all = decrypt_backup(*secrets->backup_key, ours.ok("GET", "/room_keys/keys?version=" + version));
    EXPECT_TRUE(all.failures.empty());
    ASSERT_EQ(all.keys.size(), 2u);
    for (const auto& k : all.keys) EXPECT_EQ(k.session_key.view(), "AgAAAAB" + k.session_id);
    // The answer for one room lists its sessions without naming the room, so the room id is passed
    // in as well.
    auto room = decrypt_room_backup(
        *secrets->backup_key, "!history:localhost",
        ours.ok("GET", "/room_keys/keys/" + escape("!history:localhost") + "?version=" + version));
    EXPECT_EQ(room.keys.size(), 2u);
}

// Runs the independent peer's set-up and answers its one line of JSON.
json run_peer(const Account& account) {
    // popen hands the command to a shell, hence the quotes around each argument.
    std::string command = "node '" + std::string(DRELT_SECRETS_PEER) + "' '" + homeserver() + "' '" +
                          account.localpart + "' '" + account.password + "'";
    // Mode "r" captures standard output alone. What the peer logs to standard error goes to the
    // test's own.
    FILE* p = popen(command.c_str(), "r");
    if (!p) return nullptr;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose waits for the peer and gives its exit status. A peer that cannot start or that fails
    // yields null, and output that does not parse yields a discarded value without an exception.
    // The callers' is_object() check covers all three.
    if (pclose(p) != 0) return nullptr;
    return json::parse(out, nullptr, false);
}

TEST(RecoveryOnServer, AccountSetUpByTheIndependentPeer) {
    Account account = register_user("peerset");
    Client ours{account.user_id, account.access_token, account.device_id};
    Key32 our_seed = fresh_key();
    // Our device keys are published before the peer sets up the account, so the peer's work meets
    // a device that is already listed.
    ours.ok("POST", "/keys/upload", {{"device_keys", device_keys(ours, our_seed)}});

    json peer = run_peer(account);
    ASSERT_TRUE(peer.is_object()) << "the peer's set-up failed; its log is on the test's stderr";
    const std::string& me = account.user_id;

    AccountData data;
    json default_key = ours.account_data("m.secret_storage.default_key");
    // The peer chose the key id, so it has to be read first: the type of the key description
    // contains it.
    auto key_id = default_key_id(default_key);
    ASSERT_TRUE(key_id);
    data["m.secret_storage.default_key"] = default_key;
    for (std::string type :
         {key_description_type(*key_id), std::string(master_secret), std::string(self_signing_secret),
          std::string(user_signing_secret), std::string(backup_secret)}) {
        json content = ours.account_data(type);
        ASSERT_FALSE(content.is_null()) << type;
        data[type] = content;
    }
    json query = ours.own_keys();
    auto own = identity_from_keys_query(query, me);
    ASSERT_TRUE(own);
    auto backup = parse_backup_version(ours.ok("GET", "/room_keys/version"));
    ASSERT_TRUE(backup) << backup.error().what;
    ASSERT_EQ(recovery_state(data, {}), RecoveryState::incomplete);

    auto wrong = recover_with_key(encode_recovery_key(fresh_key()).view(), {data, &*own, &*backup});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().fault, Fault::wrong_key);

    // Typed with blanks and line breaks.
    std::string typed;
    std::string shown = peer["recovery_key"];
    // Rebuilds the shown key with uneven white space. The first and second blank stay as they are,
    // the third becomes blank, line break, tab and blank, and so on for every third one.
    for (std::size_t at = 0, group = 0; at < shown.size(); ++at) {
        if (shown[at] != ' ') {
            typed.push_back(shown[at]);
        } else {
            typed += ++group % 3 == 0 ? " \r\n\t " : " ";
        }
    }
    auto secrets = recover_with_key(typed, {data, &*own, &*backup});
    ASSERT_TRUE(secrets) << secrets.error().what;
    EXPECT_EQ(recovery_state(data, secrets->held()), RecoveryState::enabled);

    // The device list is from before the signature upload, so follow_up finds this device unsigned
    // and offers a signature.
    auto next = follow_up(*secrets, *own, query["device_keys"][me], ours.device_id, *ed25519_public(our_seed),
                          &*backup);
    EXPECT_TRUE(next.own_identity_trusted);
    EXPECT_FALSE(next.backup_refused) << next.backup_refused->what;
    ASSERT_TRUE(next.device_signature_upload);
    auto sig = ours.ok("POST", "/keys/signatures/upload", *next.device_signature_upload);
    EXPECT_TRUE(sig.value("failures", json::object()).empty()) << sig.dump();
    json after = ours.own_keys();
    // The identity read before the upload still serves, because the upload added a signature to a
    // device and left the cross-signing keys alone.
    EXPECT_EQ(device_trust(after["device_keys"][me][ours.device_id], *own, UserTrust::verified),
              DeviceTrust::verified);
    // The peer's own device is cross-signed too, by the same self-signing key.
    EXPECT_EQ(device_trust(after["device_keys"][me]["PHONE"], *own, UserTrust::verified),
              DeviceTrust::verified);

    // The room keys this device was never sent, exactly as the peer exports them.
    std::string room_id = peer["room_id"];
    auto room = decrypt_room_backup(
        *secrets->backup_key, room_id,
        ours.ok("GET", "/room_keys/keys/" + escape(room_id) + "?version=" + backup->version));
    EXPECT_TRUE(room.failures.empty());
    ASSERT_EQ(room.keys.size(), peer["keys"].size());
    // The peer's own count is not enough: with nothing exported on either side the check above
    // would pass too.
    ASSERT_EQ(room.keys.size(), 2u);
    for (const auto& exported : peer["keys"]) {
        // The backup need not list sessions in the order of the peer's export, so they are matched
        // by session id.
        auto it = std::find_if(room.keys.begin(), room.keys.end(), [&](const BackedUpRoomKey& k) {
            return k.session_id == exported["session_id"];
        });
        ASSERT_NE(it, room.keys.end()) << exported["session_id"];
        EXPECT_EQ(it->session_key.view(), exported["session_key"].get<std::string>());
        EXPECT_EQ(it->sender_key, exported["sender_key"]);
        EXPECT_EQ(it->room_id, room_id);
    }

    // Someone with access to the account replaces the backup with one of their own key, signed by nobody we
    // trust: this device neither reads it nor would write into it.
    Key32 foreign = fresh_key();
    json foreign_auth = {{"public_key", base64_encode(*x25519_public(foreign))}};
    // The signature claims the phone's key id but is made with a fresh seed, so it does not check
    // against the phone's published key.
    foreign_auth = *sign_json(foreign_auth, me, "ed25519:PHONE", fresh_key());
    ours.ok("POST", "/room_keys/version", {{"algorithm", backup_algorithm}, {"auth_data", foreign_auth}});
    // Asked for without a version, the server gives the newest backup, which is now the foreign
    // one.
    auto replaced = parse_backup_version(ours.ok("GET", "/room_keys/version"));
    ASSERT_TRUE(replaced);
    ASSERT_NE(replaced->version, backup->version);
    // The storage still holds the old backup key, which does not belong to the new public key.
    // Recovery therefore succeeds for cross-signing but hands out no backup key, and the state
    // falls back to incomplete.
    auto again = recover_with_key(typed, {data, &*own, &*replaced});
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->backup_key);
    EXPECT_EQ(recovery_state(data, again->held()), RecoveryState::incomplete);
    auto refused = follow_up(*again, *own, after["device_keys"][me], ours.device_id,
                             *ed25519_public(our_seed), &*replaced);
    ASSERT_TRUE(refused.backup_refused);
    EXPECT_EQ(refused.backup_refused->fault, Fault::bad_signature);
}

// This device's end-to-end machine, with its requests sent the way the client sends them.
struct MachineDevice {
    Client client;
    // Declared before the machine and so destroyed after it, which keeps the store there for as
    // long as the machine exists.
    crypto::MemoryCryptoStore store;
    std::unique_ptr<crypto::OlmMachine> machine;

    explicit MachineDevice(const Account& a) : client{a.user_id, a.access_token, a.device_id} {
        machine = std::move(crypto::OlmMachine::open(a.user_id, a.device_id, store).value());
        // Publishes the device's keys before the constructor returns, so a test can rely on the
        // server knowing this device.
        pump();
    }
    // Sends what the machine has waiting and gives it the answers, until nothing is left. An
    // answer can lead to new requests, so one round may not be enough; the limit of ten makes sure
    // that the loop ends.
    void pump() {
        for (int i = 0; i < 10; ++i) {
            auto requests = machine->outgoing_requests();
            if (requests.empty()) return;
            for (const auto& r : requests) {
                HttpOptions o;
                o.method = r.method;
                o.token = client.token;
                o.body = r.body.dump();
                // The path of a machine request is already complete, unlike the paths given to
                // Client::call, which adds the API prefix.
                auto a = http(homeserver() + r.path, o);
                ASSERT_EQ(a.status, 200) << r.path << ": " << a.body;
                // The answer goes back under the request's id, which lets the machine tell which
                // of its requests it belongs to.
                ASSERT_TRUE(machine->mark_request_sent(r.id, a.json()));
            }
        }
    }
};

TEST(RecoveryOnServer, RecoveredDeviceIsCrossSignedAndReadsHistoryFromTheBackup) {
    Account account = register_user("backupread");
    // Created before the peer runs, so the machine has its keys published before the phone exists.
    MachineDevice ours(account);
    json peer = run_peer(account);
    ASSERT_TRUE(peer.is_object()) << "the peer's set-up failed; its log is on the test's stderr";
    const std::string& me = account.user_id;

    AccountData data;
    json default_key = ours.client.account_data("m.secret_storage.default_key");
    data["m.secret_storage.default_key"] = default_key;
    auto key_id = default_key_id(default_key);
    ASSERT_TRUE(key_id);
    for (std::string type :
         {key_description_type(*key_id), std::string(master_secret), std::string(self_signing_secret),
          std::string(user_signing_secret), std::string(backup_secret)})
        data[type] = ours.client.account_data(type);
    json query = ours.client.own_keys();
    auto own = identity_from_keys_query(query, me);
    ASSERT_TRUE(own);
    auto backup = parse_backup_version(ours.client.ok("GET", "/room_keys/version"));
    ASSERT_TRUE(backup);

    std::string typed = "\n ";
    // Each blank becomes a blank, a line break and two more blanks, after the line break and blank
    // that the text starts with.
    for (char c : peer["recovery_key"].get<std::string>()) typed += c == ' ' ? std::string(" \n  ") : std::string(1, c);
    auto secrets = recover_with_key(typed, {data, &*own, &*backup});
    ASSERT_TRUE(secrets) << secrets.error().what;
    ASSERT_TRUE(secrets->backup_key);

    // Signed with the self-signing key, the machine's own device key vouched for.
    auto device_key = decode_public_key(ours.machine->ed25519_key(), "device key");
    ASSERT_TRUE(device_key);
    // The real key comes from the machine here, not from a seed of the test, so the check against
    // the published key covers what the machine uploaded.
    auto next = follow_up(*secrets, *own, query["device_keys"][me], account.device_id, *device_key, &*backup);
    ASSERT_TRUE(next.device_signature_upload);
    EXPECT_FALSE(next.backup_refused);
    auto sig = ours.client.ok("POST", "/keys/signatures/upload", *next.device_signature_upload);
    EXPECT_TRUE(sig.value("failures", json::object()).empty()) << sig.dump();
    json after = ours.client.own_keys();
    EXPECT_EQ(device_trust(after["device_keys"][me][account.device_id], *own, UserTrust::verified),
              DeviceTrust::verified);

    // The room's history: undecryptable until the backup's keys are in the machine.
    // The phone came after this device's first look at its own devices (a sync would say so).
    ours.machine->mark_users_changed({me});
    // The line above marks our user as changed; the keys query that follows from it goes out here.
    // Without it the machine would not know the phone, which is checked next and needed for the
    // sender device below.
    ours.pump();
    ASSERT_TRUE(ours.machine->device(me, "PHONE"));
    const std::string room = peer["room_id"];
    json page = ours.client.ok("GET", "/rooms/" + escape(room) + "/messages?dir=b&limit=20");
    std::vector<json> encrypted;
    for (const auto& e : page["chunk"])
        if (e.value("type", "") == "m.room.encrypted") encrypted.push_back(e);
    ASSERT_EQ(encrypted.size(), 2u);
    // These attempts must come before the import. The steps below count on both events waiting for
    // their keys, first as missing sessions and then as redecrypted events.
    for (const auto& e : encrypted) EXPECT_FALSE(ours.machine->decrypt_room_event(room, e));

    // Looked up room by room, as for events that wait for their key.
    auto missing = ours.machine->missing_sessions();
    // Two events and two sessions: each message was sent in a session of its own, so both keys are
    // needed.
    ASSERT_EQ(missing.size(), 2u);
    for (const auto& m : missing) EXPECT_EQ(m.room_id, room);
    auto found = decrypt_room_backup(
        *secrets->backup_key, room,
        ours.client.ok("GET", "/room_keys/keys/" + escape(room) + "?version=" + backup->version));
    EXPECT_TRUE(found.failures.empty());
    // The import does more than store keys: afterwards no session is missing and the two waiting
    // events can be fetched in readable form.
    auto imported = ours.machine->import_backed_up_keys(found.keys);
    EXPECT_EQ(imported.imported, 2u);
    EXPECT_EQ(imported.refused, 0u);
    EXPECT_TRUE(ours.machine->missing_sessions().empty());
    EXPECT_EQ(ours.machine->take_redecrypted().size(), 2u) << "the waiting events come back";

    std::vector<std::string> bodies;
    for (const auto& e : encrypted) {
        auto d = ours.machine->decrypt_room_event(room, e);
        ASSERT_TRUE(d) << d.error().message;
        bodies.push_back(d->event["content"]["body"]);
        EXPECT_TRUE(d->info.from_backup);
        EXPECT_EQ(d->info.sender_device, "PHONE");
        // Writing into such a backup takes its public key alone, so a key found there does not
        // prove who sent the message. The sender's device is known, but the trust must stay below
        // Verified.
        EXPECT_NE(d->info.trust, crypto::SenderTrust::Verified);
    }
    // The page was read backwards, newest first, so the texts are sorted before they are compared.
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"first secret line", "second secret line"}));
    EXPECT_TRUE(ours.machine->keys_to_back_up(100).empty()) << "keys read from the backup are not written back";
}

TEST(RecoveryOnServer, AccountWithoutSecretStorageIsDisabled) {
    Account account = register_user("norecovery");
    Client c{account.user_id, account.access_token, account.device_id};
    // Uses call and not ok, because the 404 is the expected answer: the account never had a
    // default key.
    auto missing = c.call("GET", "/user/" + escape(c.user_id) + "/account_data/m.secret_storage.default_key");
    EXPECT_EQ(missing.status, 404);
    // Once loaded, account data without these entries is an empty map, which gives disabled and
    // not unknown.
    EXPECT_EQ(recovery_state(AccountData{}, {}), RecoveryState::disabled);
    auto no_backup = c.call("GET", "/room_keys/version");
    EXPECT_EQ(no_backup.status, 404) << no_backup.body;
}

}  // namespace
}  // namespace drelt::matrix::secrets
