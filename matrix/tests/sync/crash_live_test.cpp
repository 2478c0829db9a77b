// A syncing process killed with SIGKILL, and a second process on the same store.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "live_fixture.hpp"

namespace drelt::matrix::sync::test {
namespace {

// The probe as a child: its stdin gets the secrets, its stdout is read line by line.
class Probe {
public:
    Probe(const std::filesystem::path& store, const std::string& passphrase, const Session& session) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const std::string hs = ts::homeserver();
            execl(DRELT_SYNC_PROBE, DRELT_SYNC_PROBE, store.c_str(), hs.c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        const std::string secrets = passphrase + "\n" + session_to_json(session) + "\n";
        if (write(in_, secrets.data(), secrets.size()) != static_cast<ssize_t>(secrets.size()))
            throw std::runtime_error("write");
    }
    ~Probe() {
        kill_hard();
        close(in_);
        close(out_);
    }
    // The next line of output, empty at its end.
    std::string line() {
        std::string l;
        char c;
        while (read(out_, &c, 1) == 1) {
            if (c == '\n') return l;
            l += c;
        }
        return l;
    }
    void kill_hard() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

class CrashSync : public LiveSync {
protected:
    // Our user joined to a room of the peer's, with the store left closed.
    std::string joined_room(const ts::Account& me, ts::Peer& bob) {
        auto s = start(me);
        const std::string room = bob.must({{"cmd", "create_room"}, {"invite", {me.user_id}}})["room_id"];
        EXPECT_TRUE(eventually([&] { return room_of(s, room).has_value(); }));
        must(*s.client, api::Join{room, {}, {}});
        EXPECT_TRUE(eventually([&] { return room_of(s, room)->membership == room::Membership::join; }));
        stop(s);
        return room;
    }
};

TEST_F(CrashSync, KilledDuringSyncLosesAndRepeatsNothing) {
    auto me = ts::register_user("me");
    auto bob = peer(ts::register_user("bob"));
    const std::string room = joined_room(me, *bob);

    Probe probe(dir_, passphrase_, session_of(me));
    ASSERT_EQ(probe.line(), "started");
    std::vector<std::string> sent;
    for (int i = 0; i < 12; ++i) {
        sent.push_back("m" + std::to_string(i));
        bob->must({{"cmd", "send_text"}, {"room", room}, {"body", sent.back()}});
        if (i == 6) {
            // Killed while it is taking in answers.
            ASSERT_TRUE(probe.line().starts_with("answer"));
            probe.kill_hard();
        }
    }

    auto s = open(me);
    ASSERT_TRUE(s.store) << "the store did not open after the kill";
    s.service->start();
    ASSERT_TRUE(eventually([&] { return cached_bodies(*s.store, room).size() >= sent.size(); }));
    EXPECT_EQ(cached_bodies(*s.store, room), sent);
    stop(s);
}

TEST_F(CrashSync, SecondProcessOnTheSameStoreIsRefused) {
    auto me = ts::register_user("me");
    Probe first(dir_, passphrase_, session_of(me));
    ASSERT_EQ(first.line(), "started");
    Probe second(dir_, passphrase_, session_of(me));
    EXPECT_EQ(second.line(), "locked");
    // In this process too.
    auto again = store::Store::open(dir_, passphrase_);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, store::StoreErrorKind::locked);
}

}  // namespace
}  // namespace drelt::matrix::sync::test
