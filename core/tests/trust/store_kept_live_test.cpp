// The local store outlives a Secret Service that lost its key entry or refuses to keep a new session:
// against the test homeserver and the test session's Secret Service.
#include <gtest/gtest.h>

#include <thread>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/session/session.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/matrix/store/store.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "../live_core.hpp"

namespace drelt::core::lib {
namespace {

namespace ts = drelt::testsupport;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::CredentialFailure;
using platform::CredentialStore;

// The process's Secret Service, except that writing one entry is refused.
class RefusingWrites final : public CredentialStore {
public:
    explicit RefusingWrites(std::string refused) : refused_(std::move(refused)) {}
    Result<std::optional<std::string>, CredentialFailure> read(const std::string& name) override {
        return secrets().read(name);
    }
    Result<void, CredentialFailure> write(const std::string& name, const std::string& secret) override {
        // The refused write never reaches secrets(), so whatever the entry held before stays
        // there. Names are compared whole, and writes of other entries, such as the store's key,
        // still go through.
        if (name == refused_) return drelt::fail(CredentialFailure{CredentialFailure::Kind::refused, "refused"});
        return secrets().write(name, secret);
    }
    Result<void, CredentialFailure> remove(const std::string& name) override { return secrets().remove(name); }

private:
    std::string refused_;
};

// Cores made one after another share one store folder and one set of Secret Service entries. That
// is why signed_in() stops its core before it returns: the tests then open the same folder
// themselves through token_of().
class StoreKept : public test::LiveCoreTest {
protected:
    ~StoreKept() override {
        // cores_ still holds cores that a test has stopped already, so stop() can run twice on the
        // same one.
        for (auto& c : cores_) stop(c);
    }
    std::shared_ptr<Core> new_core() {
        auto core = Core::create([](const std::string&, const nlohmann::ordered_json&) {});
        cores_.push_back(core);
        return core;
    }
    static bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (cond()) return true;
            std::this_thread::sleep_for(100ms);
        }
        // One more look after the deadline counts a condition that came true during the last
        // sleep; a limit of zero still checks once.
        return cond();
    }
    // Signs in and waits for the session to settle; answers the store's key.
    std::string signed_in(const ts::Account& me) {
        auto core = new_core();
        EXPECT_FALSE(run_error(login(core, me.localpart, me.password)));
        EXPECT_TRUE(eventually([&] { return core->state().phase == "need_key" || core->state().phase == "ready"; }));
        stop(core);
        auto key = secret_get(db_key_entry);
        // EXPECT and not ASSERT, because ASSERT can only return from a void function and this one
        // answers a string.
        EXPECT_TRUE(key.ok() && *key);
        return key.ok() && *key ? **key : std::string();
    }
    // What a sign-out does to the core, so the old session lets go of its store before the next step.
    void stop(const std::shared_ptr<Core>& core) {
        // Taken before anything is stopped: later, the journal line awaited below could fall
        // before the mark and be missed. Lines from an earlier core's stop stay out of the search.
        const auto mark = test::journal_mark();
        const bool running = core->state().phase != "starting" && core->state().phase != "login";
        // The core comes in as a parameter, so the coroutine's own frame holds it while it is
        // suspended.
        auto body = [](std::shared_ptr<Core> c) -> asio::awaitable<std::weak_ptr<Client>> {
            c->raise_generation();
            if (auto s = co_await c->take_sync()) co_await s->stop();
            // Only a weak pointer is kept, so this function does not itself keep the client alive
            // and expired() turns true once the last other holder lets go. With no client to take,
            // it is expired from the start.
            std::weak_ptr<Client> old = co_await c->take_client();
            co_return old;
        };
        const std::weak_ptr<Client> old = run(body(core));
        eventually([&] { return old.expired(); });
        if (running)
            eventually([&] {
                // Each poll reads the lines since the mark afresh. The text must match the
                // journal's word for word, or stopping a running core costs the full 10 s and then
                // goes on without a failure.
                for (const auto& l : test::journal_lines_since(mark))
                    if (l.find("список чатов прежнего входа остановлен") != std::string::npos) return true;
                return false;
            }, 10s);
        std::this_thread::sleep_for(200ms);
    }
    // The sync token the store holds when it opens with `key`; none when it does not open.
    static std::optional<std::string> token_of(const std::filesystem::path& folder, const std::string& key) {
        auto store = matrix::store::Store::open(folder, key);
        if (!store) return std::nullopt;
        auto token = (*store)->state().sync_token();
        // An empty string means the store opened but gave no token, which differs from nullopt.
        // Comparing two results of this function therefore checks both that the key still opens
        // the store and that its token is unchanged.
        return token && *token ? **token : std::string();
    }

    std::vector<std::shared_ptr<Core>> cores_;
};

TEST_F(StoreKept, AStoreWhoseKeyEntryIsGoneStaysAndIsNeverOpenedWithAFreshKey) {
    auto me = ts::register_user("kg");
    const std::string key = signed_in(me);
    const auto token = token_of(store_dir(), key);
    ASSERT_TRUE(token && !token->empty());
    // Only the entry goes; the store's folder stays, now without a key.
    secret_delete(db_key_entry);

    auto core = new_core();
    run(start(core));
    EXPECT_EQ(core->state().phase, "login");
    EXPECT_EQ(core->state().error, store_key_missing_text);
    auto entry = secret_get(db_key_entry);
    // ok() shows that the service answered, so the empty value below means an absent entry and not
    // a failed read.
    ASSERT_TRUE(entry.ok());
    EXPECT_FALSE(entry->has_value()) << "no fresh key was made for the store";
    EXPECT_EQ(token_of(store_dir(), key), token) << "the store is as it was";

    // Signing in again makes a new store and sets the old one aside, still whole.
    ASSERT_FALSE(run_error(login(core, me.localpart, me.password)));
    ASSERT_TRUE(eventually([&] { return core->state().phase == "need_key" || core->state().phase == "ready"; }));
    stop(core);
    EXPECT_EQ(token_of(data_dir() / "mx.kept", key), token);
    auto fresh = secret_get(db_key_entry);
    ASSERT_TRUE(fresh.ok() && *fresh);
    EXPECT_NE(**fresh, key);
    // Opening is enough here: the new store has a token of its own, which need not equal the old
    // one.
    EXPECT_TRUE(token_of(store_dir(), **fresh));
}

TEST_F(StoreKept, ASignInWhoseSessionCannotBeKeptLeavesTheOldStoreAndItsKey) {
    auto me = ts::register_user("kf");
    const std::string key = signed_in(me);
    const auto token = token_of(store_dir(), key);
    ASSERT_TRUE(token && !token->empty());
    const auto session_before = secret_get(session_entry);
    ASSERT_TRUE(session_before.ok() && *session_before);

    auto core = new_core();
    // Only the session entry is refused, so a write of the store's key through the same object
    // would succeed. That is why the key entry is compared afterwards too.
    RefusingWrites refusing(session_entry);
    // Each stage answers with its own text. The expected "refused: refused" thus shows that the
    // new store and the sign-in succeeded and that swap_in() failed with the text from
    // RefusingWrites.
    auto attempt = [&]() -> asio::awaitable<std::string> {
        auto pending = co_await fresh_client();
        if (!pending) co_return "no new store: " + pending.error();
        auto answer = co_await (*pending)->client->login_password(me.localpart, me.password, device_display_name);
        if (!answer) co_return "no sign-in";
        auto swapped = swap_in(core, std::move(*pending), refusing);
        co_return swapped ? std::string("swapped") : "refused: " + swapped.error();
    };
    EXPECT_EQ(run(attempt()), "refused: refused");

    auto key_after = secret_get(db_key_entry);
    ASSERT_TRUE(key_after.ok() && *key_after);
    EXPECT_EQ(**key_after, key) << "the old key is back";
    EXPECT_EQ(*secret_get(session_entry), *session_before);
    EXPECT_EQ(token_of(store_dir(), key), token) << "the old store is whole";
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "mx.new")) << "the new store went";
    auto again = new_core();
    run(start(again));
    // Nothing waits for the session to settle here, so the check excludes "login" and names no
    // particular phase.
    EXPECT_NE(again->state().phase, "login") << "the old session still starts";
}

}  // namespace
}  // namespace drelt::core::lib
