/*
 * Checks the way a secret takes when another of the user's devices sends it, and the requests that
 * ask for it. accept_secret_send decides whether the event may be used at all, from its sender,
 * its encryption, the sender's trust and the outstanding requests. secret_fits then compares the
 * secret with the published identity or backup. device_for_curve_key finds the sending device from
 * the key of the Olm session, and an empty answer means that no device fits.
 */
#include "drelt/matrix/secrets/secret_send.hpp"

#include <gtest/gtest.h>

#include "vectors.hpp"

namespace drelt::matrix::secrets {
namespace {

using nlohmann::json;
using test::text_of;

// Must be the user of the vectors' peer account, because the tests below look up its identity and
// devices under this id.
const std::string me = "@ivan:drelt.test";
const std::string this_device = "DRELTDEV";

// An answer that passes every check as long as the request id is outstanding: from our own user,
// from another device, and encrypted with Olm. The cases below each spoil one property of it.
ReceivedSecretSend answer(std::string request_id, std::string secret = "c2VjcmV0") {
    return {me, "PHONE", true, {{"request_id", std::move(request_id)}, {"secret", std::move(secret)}}};
}

TEST(SecretSend, AcceptsOnlyARequestedSecretFromAVerifiedOwnDevice) {
    std::vector<SecretRequest> outstanding = {{"req1", "m.megolm_backup.v1"},
                                              {"req2", "m.cross_signing.master"}};

    // The answer carries a request id but no secret name, so the name must come from the matching
    // request. Taking the second of two requests shows that the match goes by id and not by
    // position.
    auto ok = accept_secret_send(answer("req2"), me, this_device, outstanding, DeviceTrust::verified);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->request_id, "req2");
    EXPECT_EQ(ok->secret_name, "m.cross_signing.master");
    EXPECT_EQ(text_of(ok->secret), "c2VjcmV0");

    ReceivedSecretSend plain = answer("req1");
    plain.olm_encrypted = false;
    ReceivedSecretSend other_user = answer("req1");
    other_user.sender = "@mallory:drelt.test";
    ReceivedSecretSend unknown_device = answer("req1");
    // An empty device id is what device_for_curve_key gives when no listed device has the
    // session's key.
    unknown_device.sender_device_id.clear();
    ReceivedSecretSend from_self = answer("req1");
    from_self.sender_device_id = this_device;
    ReceivedSecretSend no_secret = answer("req1");
    no_secret.content.erase("secret");
    ReceivedSecretSend number_secret = answer("req1");
    number_secret.content["secret"] = 5;
    // Where the event itself is spoiled the trust stays verified, so one reason alone can cause
    // the failure. A sender or request that does not fit gives refused; content without a text
    // secret gives malformed.
    struct Case {
        ReceivedSecretSend event;
        DeviceTrust trust;
        Fault fault;
        const char* why;
    } cases[] = {
        {answer("req9"), DeviceTrust::verified, Fault::refused, "unrequested"},
        {answer("req1"), DeviceTrust::unverified, Fault::refused, "unverified device"},
        {answer("req1"), DeviceTrust::cross_signed_unverified_owner, Fault::refused, "identity not trusted"},
        {plain, DeviceTrust::verified, Fault::refused, "outside Olm"},
        {other_user, DeviceTrust::verified, Fault::refused, "another user"},
        {unknown_device, DeviceTrust::verified, Fault::refused, "device unknown"},
        {from_self, DeviceTrust::verified, Fault::refused, "this device"},
        {no_secret, DeviceTrust::verified, Fault::malformed, "no secret"},
        {number_secret, DeviceTrust::verified, Fault::malformed, "secret not a text"},
    };
    for (const auto& c : cases) {
        auto r = accept_secret_send(c.event, me, this_device, outstanding, c.trust);
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().fault, c.fault) << c.why;
        EXPECT_EQ(r.error().what.find("c2VjcmV0"), std::string::npos) << "secret in the error";
    }
    // With no request outstanding, even a good answer from a verified device is turned down.
    EXPECT_FALSE(accept_secret_send(answer("req1"), me, this_device, {}, DeviceTrust::verified));
}

TEST(SecretSend, AcceptedSecretsAreCheckedAgainstWhatIsPublished) {
    const json& peer = test::vectors()["peer_account"];
    auto own = identity_from_keys_query(peer["keys_query"], me);
    auto backup = parse_backup_version(peer["backup_version"]);
    ASSERT_TRUE(own && backup);
    // A secret travels as the Base64 text of its 32 bytes, so that text and not the raw key goes
    // into SecretBytes.
    auto secret_of = [&](const char* seed_name) {
        Key32 k = test::key_from_hex(peer["seeds"][seed_name]);
        std::string b64 = base64_encode(k.data(), 32);
        return SecretBytes(b64.begin(), b64.end());
    };
    // The last two cases put a real seed under the wrong name. It decodes well, but its public key
    // is not the one published for that name.
    struct Case {
        const char* name;
        const char* seed;
        bool fits;
    } cases[] = {
        {"m.cross_signing.master", "master", true},
        {"m.cross_signing.self_signing", "self_signing", true},
        {"m.cross_signing.user_signing", "user_signing", true},
        {"m.megolm_backup.v1", "backup", true},
        {"m.cross_signing.master", "self_signing", false},
        {"m.megolm_backup.v1", "master", false},
    };
    for (const auto& c : cases) {
        AcceptedSecret s{"r", c.name, secret_of(c.seed)};
        EXPECT_EQ(secret_fits(s, &*own, &*backup).ok(), c.fits) << c.name << " with " << c.seed;
    }
    // '!' is not a Base64 character, so this secret fails before there is a key to compare.
    EXPECT_FALSE(secret_fits({"r", "m.cross_signing.master", SecretBytes{'!'}}, &*own, &*backup));
    // The right backup key still does not fit when there is no backup to compare it with.
    EXPECT_FALSE(secret_fits({"r", "m.megolm_backup.v1", secret_of("backup")}, &*own, nullptr));
}

TEST(SecretSend, SenderDeviceFromTheOlmSessionsKey) {
    const json& devices = test::vectors()["peer_account"]["keys_query"]["device_keys"][me];
    std::string phone_curve = devices["PHONE"]["keys"]["curve25519:PHONE"];
    EXPECT_EQ(device_for_curve_key(devices, phone_curve), "PHONE");
    EXPECT_EQ(device_for_curve_key(devices, "bm8gc3VjaCBrZXk"), "");
    EXPECT_EQ(device_for_curve_key(devices, ""), "");
    // A key listed under another device's id does not count.
    json odd = devices;
    // The entry still calls itself PHONE in its key names while the list files it under OTHER. The
    // lookup must not answer with either id.
    odd["OTHER"] = devices["PHONE"];
    odd.erase("PHONE");
    EXPECT_EQ(device_for_curve_key(odd, phone_curve), "");
}

TEST(SecretSend, RequestContents) {
    SecretRequest r{"abc", "m.megolm_backup.v1"};
    // Compares whole objects, so an extra field would fail as well. A cancellation carries the
    // request id but not the secret's name.
    EXPECT_EQ(secret_request_content(r, this_device), json({{"action", "request"},
                                                            {"name", "m.megolm_backup.v1"},
                                                            {"request_id", "abc"},
                                                            {"requesting_device_id", this_device}}));
    EXPECT_EQ(secret_request_cancellation(r, this_device), json({{"action", "request_cancellation"},
                                                                 {"request_id", "abc"},
                                                                 {"requesting_device_id", this_device}}));
}

}  // namespace
}  // namespace drelt::matrix::secrets
