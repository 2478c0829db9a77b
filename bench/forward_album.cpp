// `forward` of an album of 10 photos whose files were judged clean before (their verdicts kept, their bytes
// in the media cache), beside `forward` of a text: medians of the rounds and their ratio. The time is the
// command's, from the call to the copy queued in the other chat. Against the test homeserver and the
// stand-in helper service (scripts/bench); prints a note and stops without them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "drelt/core/compose/compose.hpp"
#include "drelt/core/compose/forward.hpp"
#include "drelt/core/media/media_send.hpp"
#include "drelt/matrix/timeline/timeline.hpp"
#include "core_session.hpp"

namespace {

namespace asio = boost::asio;
namespace core = drelt::core;
namespace ts = drelt::testsupport;
namespace fs = std::filesystem;
using namespace std::chrono;
using namespace drelt::bench;

constexpr int kRounds = 15;
constexpr int kPhotos = 10;
constexpr std::size_t kPhotoBytes = 300 * 1024;

// The open chat's item id of the newest message of this msgtype once its event is back from the server.
asio::awaitable<std::string> item_of(std::shared_ptr<core::Core> c, std::string msgtype) {
    auto open = co_await c->open_room();
    if (!open) co_return std::string();
    auto items = (*open)->timeline->items();
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (const auto* e = it->event(); e && e->msgtype == msgtype && e->json_text) co_return it->id;
    co_return std::string();
}

// How many files went, or -1 when the sending failed.
asio::awaitable<long> sent_count(asio::awaitable<drelt::Result<core::chat::SendReport, std::string>> task) {
    auto r = co_await std::move(task);
    co_return r ? static_cast<long>(r->sent) : -1L;
}

}  // namespace

int main() {
    if (!services_set("forward album", {"DRELT_TEST_HS_TLS", "DRELT_TEST_FAKE", "DRELT_TEST_CA"})) return 0;
    setenv("DRELT_SERVICE_URL", std::getenv("DRELT_TEST_FAKE"), 1);
    // The session's own errands (the saved-messages room, refreshes) end well before the rounds, so no
    // task of the session still waits when the run ends.
    core::session_timing().refresh_pause = milliseconds(200);
    core::session_timing().saved_room_delay = milliseconds(300);
    core::session_timing().recovery_pause = milliseconds(200);
    CoreRun bench("forward");
    if (!bench.sign_in("forward album", "benchfwd")) return bench.finish(1);
    const auto& c = bench.core;
    const ts::Account& me = bench.me;
    const fs::path& data = bench.data;
    std::vector<std::string> rooms;
    for (const char* name : {"Откуда", "Куда"}) {
        auto made = ts::client_call(me, "POST", "/_matrix/client/v3/createRoom", {{"name", name}, {"preset", "private_chat"}});
        rooms.push_back(made.value("room_id", ""));
    }
    if (!wait_for([&] {
            std::size_t seen = 0;
            for (const auto& r : c->state().rooms) seen += std::count(rooms.begin(), rooms.end(), r.id);
            return seen == rooms.size();
        })) {
        std::fprintf(stderr, "forward album: the rooms did not come\n");
        return bench.finish(1);
    }
    if (auto failed = run(status_text(core::lib::open_chat(c, rooms[0]))); !failed.empty()) return bench.finish(1);

    std::vector<core::chat::OutgoingFile> photos;
    std::mt19937 bytes_of(7);
    for (int i = 0; i < kPhotos; ++i) {
        const fs::path p = data / ("photo" + std::to_string(i) + ".jpg");
        std::string bytes(kPhotoBytes, '\0');
        for (auto& b : bytes) b = static_cast<char>(bytes_of());
        std::ofstream(p, std::ios::binary) << bytes;
        photos.push_back({p, "image/jpeg", 0, 0, p.filename().string()});
    }
    if (run(sent_count(core::chat::send_files(c, rooms[0], photos, true, "альбом", std::nullopt, {}))) != kPhotos) {
        std::fprintf(stderr, "forward album: the album did not go\n");
        return bench.finish(1);
    }
    if (auto failed = run(status_text(core::chat::send(c, "текст", std::nullopt))); !failed.empty()) return bench.finish(1);
    std::string album, text;
    wait_for([&] {
        album = run(item_of(c, "dm.diviridu.gallery"));
        text = run(item_of(c, "m.text"));
        return !album.empty() && !text.empty();
    });
    if (album.empty() || text.empty()) {
        std::fprintf(stderr, "forward album: the messages did not come back\n");
        return bench.finish(1);
    }
    // The first forward checks the files and keeps their verdicts; the rounds after it cost none.
    if (auto failed = run(status_text(core::chat::forward(c, album, rooms[1]))); !failed.empty()) {
        std::fprintf(stderr, "forward album: %s\n", failed.c_str());
        return bench.finish(1);
    }
    auto timed = [&](const std::string& id) {
        std::vector<double> ms;
        for (int i = 0; i < kRounds; ++i) {
            const auto t0 = steady_clock::now();
            if (!run(status_text(core::chat::forward(c, id, rooms[1]))).empty()) return std::vector<double>{};
            ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        }
        return ms;
    };
    const auto album_ms = timed(album), text_ms = timed(text);
    if (album_ms.empty() || text_ms.empty()) return bench.finish(1);
    const double a = median(album_ms), t = median(text_ms);
    std::printf("forward: album of %d photos of %zu KB already judged clean %.1f ms, text %.2f ms (median of %d); "
                "ratio %.1f\n",
                kPhotos, kPhotoBytes / 1024, a, t, kRounds, a / t);
    return bench.finish(0);
}
