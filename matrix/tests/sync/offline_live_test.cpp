// The homeserver stopped and started again under a running sync (stops the shared Synapse: serial).
#include <cstdlib>

#include "live_fixture.hpp"

namespace drelt::matrix::sync::test {
namespace {

using Kind = SyncState::Kind;

int synapse(const char* what) {
    const std::string cmd = ts::env("DRELT_TEST_SYNAPSE") + " " + what + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
}

TEST_F(LiveSync, SynapseDownAndUpIsOfflineThenRunningOnceEach) {
    auto me = ts::register_user("me");
    auto s = start(me);
    ASSERT_TRUE(eventually([&] { return s.store->state().sync_token()->has_value(); }));
    auto rx = s.service->subscribe_state();
    ASSERT_EQ(rx.try_next()->item->kind, Kind::Running);

    ASSERT_EQ(synapse("stop"), 0);
    std::vector<SyncState> seen;
    auto collect = [&] {
        while (auto n = rx.try_next()) {
            if (n->item) seen.push_back(*n->item);
            if (n->closed()) break;
        }
    };
    EXPECT_TRUE(eventually([&] {
        collect();
        return !seen.empty() && seen.back().kind == Kind::Offline;
    }));
    std::this_thread::sleep_for(2s);  // several failed retries
    ASSERT_EQ(synapse("start"), 0);
    EXPECT_TRUE(eventually([&] {
        collect();
        return !seen.empty() && seen.back().kind == Kind::Running;
    }));
    std::this_thread::sleep_for(2s);
    collect();
    std::vector<Kind> kinds;
    for (const auto& st : seen) kinds.push_back(st.kind);
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Offline, Kind::Running}));
    stop(s);
}

}  // namespace
}  // namespace drelt::matrix::sync::test
