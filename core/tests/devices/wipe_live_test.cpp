// The password of a remote sign-out leaves no copy behind: every block this program frees while the
// sign-out runs is looked at for it. Blocks come zeroed here, so only what was written into a block since
// counts, never what an earlier owner of the memory left there.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "drelt/core/account/devices.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "../live_core.hpp"

namespace {

constexpr char marker[] = "pw-left-behind-7c41d09e2b";
std::atomic<bool> watching{false};
std::atomic<int> found{0};

void look_at(void* p, std::size_t n) {
    if (watching.load(std::memory_order_relaxed) && p && n >= sizeof marker - 1 &&
        ::memmem(p, n, marker, sizeof marker - 1) != nullptr)
        found.fetch_add(1);
}

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = std::calloc(1, n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
    look_at(p, p ? ::malloc_usable_size(p) : 0);
    std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t n) noexcept {
    look_at(p, n);
    std::free(p);
}
void operator delete[](void* p, std::size_t n) noexcept { ::operator delete(p, n); }

namespace drelt::core::devices {
namespace {

namespace ts = drelt::testsupport;
using namespace std::chrono_literals;

class DeviceOffWipe : public test::LiveCoreTest {};

TEST_F(DeviceOffWipe, ThePasswordGoesWithEveryCopyWiped) {
    auto who = ts::register_user("devwipe");
    auto core = new_core();
    ASSERT_TRUE(sign_in_as(core, who));
    ts::Peer peer;
    const std::string other = peer.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", who.localpart},
                                         {"password", who.password}, {"crypto", false}})["device_id"];
    // A wrong one: both requests are made, the password goes in the second.
    const std::string password = std::string(marker) + " and some more";
    watching = true;
    const auto answer = run_error(device_off(core, other, password));
    // What the run time lets go of after the answer (the finished transfer) counts too.
    std::this_thread::sleep_for(500ms);
    watching = false;
    EXPECT_EQ(answer, "Пароль не подошёл.");
    EXPECT_EQ(found.load(), 0) << "freed blocks still held the password";
}

}  // namespace
}  // namespace drelt::core::devices
