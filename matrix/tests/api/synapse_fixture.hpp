/*
 * Lets plain, blocking test bodies use the coroutine client against a running homeserver. A test
 * usually gets its client from new_user(), which registers an account and signs it in, and then
 * passes endpoints to call(). The coroutines run on the fixture's own runtime while the test
 * thread waits for their result.
 */
#pragma once
// What the tests against the test homeserver share: a run time, signed-in clients, short calls.
#include <gtest/gtest.h>

#include "drelt/matrix/api/account.hpp"
#include "drelt/matrix/api/auth.hpp"
#include "drelt/matrix/api/devices.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/client.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "run_sync.hpp"

namespace drelt::matrix::testing {

namespace ts = drelt::testsupport;

class SynapseTest : public ::testing::Test {
protected:
    // Clients are created on this executor. As a member of the base class it is destroyed after
    // the locals of a test body and after the members of a derived fixture.
    Runtime rt;

    std::shared_ptr<Client> fresh_client(const std::string& homeserver = ts::homeserver(),
                                         http::HttpSettings http = {}) {
        auto client = Client::create(rt.executor(), {.homeserver = homeserver, .http = std::move(http)});
        EXPECT_TRUE(client) << (client ? "" : client.error().describe());
        return client.value();
    }

    // A new account, signed in by password on a device of its own.
    std::shared_ptr<Client> signed_in(const ts::Account& account) {
        auto client = fresh_client();
        auto login = rt.run(client->login_password(account.localpart, account.password, "drelt test"));
        // ASSERT_ does not compile in a function that returns a value. A failed login therefore
        // marks the test as failed, but the client is still returned.
        EXPECT_TRUE(login) << (login ? "" : login.error().describe());
        return client;
    }

    std::shared_ptr<Client> new_user(const std::string& prefix = "mx") {
        return signed_in(ts::register_user(prefix));
    }

    // Hands back the result unchecked, so a test can also examine a refusal.
    template <typename Endpoint>
    MxResult<typename Endpoint::Response> call(Client& client, Endpoint endpoint) {
        return rt.run(client.send(std::move(endpoint)));
    }

    // Dereferences the session, so the client must be signed in.
    std::string own_id(Client& client) { return client.session()->user_id; }

    // On failure the test is already marked as failed and the room id is empty.
    std::string create_room(Client& client, api::CreateRoom options = {}) {
        auto created = call(client, std::move(options));
        EXPECT_TRUE(created) << (created ? "" : created.error().describe());
        return created ? created->room_id : std::string();
    }
};

}  // namespace drelt::matrix::testing
