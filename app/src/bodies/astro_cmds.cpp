// The astrology commands on the core's sky, astro and kosmos modules.
#include "bodies/astro_cmds.hpp"

#include <system_error>

#include "drelt/core/astro/astro.hpp"
#include "drelt/core/astro/kosmos.hpp"
#include "drelt/core/astro/sky.hpp"
#include "drelt/core/base/journal.hpp"
#include "files/main_media.hpp"
#include "files/main_open.hpp"
#include "files/media_win.hpp"

namespace drelt::app::astro {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Takes the result by const reference and hands the value to reply without a json conversion, so T
// must be something reply accepts.
template <typename T>
Answer json_answer(const Result<T, std::string>& r) {
    if (!r) return fail(r.error());
    return reply(*r);
}

// Visible ASCII and tabs only; anything else is no usable name.
bool plain_name(const std::string& name) {
    // Read as unsigned char so that bytes of 128 and up stay positive: the first byte of a UTF-8
    // "é" is 195, above 126, and the name is refused. Space, 32, is accepted.
    for (unsigned char c : name)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    // An empty name also gets here, as the loop has nothing to refuse.
    return true;
}

}  // namespace

Answer city_cmd(Call&) {
    return reply(core::sky::to_json(core::sky::read_city()));
}

// Stores the city the page chose. The braces fill the core's type by position: name, region,
// latitude, longitude.
Answer set_city_cmd(Call& call) {
    const CityArg& c = call.arg<CityArg>("city");
    auto written = core::sky::write_city({c.name, c.region, c.lat, c.lon});
    if (!written) return fail(written.error());
    return null_reply();
}

asio::awaitable<Answer> weather_cmd(Call& call) {
    // Made first, then awaited: GCC 12 mishandles literals inside a co_await's own arguments.
    auto asked = core::sky::weather(call.arg<double>("lat"), call.arg<double>("lon"));
    // asked is moved from here and cannot be awaited a second time.
    auto w = co_await std::move(asked);
    if (!w) co_return fail(w.error());
    co_return reply(core::sky::to_json(*w));
}

asio::awaitable<Answer> search_city_cmd(Call& call) {
    auto asked = core::sky::search_city(std::move(call.arg<std::string>("q")));
    auto places = co_await std::move(asked);
    if (!places) co_return fail(places.error());
    // Starts as an array so that a search without hits answers [] and not null.
    ordered_json list = ordered_json::array();
    for (const auto& city : *places) list.push_back(core::sky::to_json(city));
    co_return reply(list);
}

// "force" is required, "peek" optional; an absent "peek" counts as false.
asio::awaitable<Answer> krug_cmd(Call& call) {
    const bool* peek = call.maybe<bool>("peek");
    // The pointer is tested before it is read, since maybe gives null for a missing argument.
    auto asked = core::astro::krug(call.core(), call.arg<bool>("force"), peek && *peek);
    co_return json_answer(co_await std::move(asked));
}

asio::awaitable<Answer> krug_reading_cmd(Call& call) {
    co_return json_answer(co_await core::astro::krug_reading(call.core()));
}

asio::awaitable<Answer> krug_text_cmd(Call& call) {
    auto asked = core::astro::krug_text(call.core(), call.arg<std::string>("kind"), call.arg<std::string>("k1"),
                                        call.arg<std::string>("k2"));
    co_return json_answer(co_await std::move(asked));
}

// Writes the picture in the request's body under the downloads folder. The order matters: a
// request without raw bytes is refused before any folder is made, and the report is built only
// after the write succeeded. The folder comes in as a parameter, so the function does not depend
// on where downloads are.
Result<main::SaveReport, std::string> save_picture(const Invocation& inv, const fs::path& downloads) {
    if (!inv.raw) return fail(std::string(no_bytes_text));
    std::string wanted = "krug.png";
    // The header replaces the default only when it is there and plain; otherwise the picture is
    // saved as krug.png and the request still succeeds.
    if (auto it = inv.headers.find("x-name"); it != inv.headers.end() && plain_name(it->second)) wanted = it->second;
    // Applied to the default and the header's name alike, before the name is joined to a folder.
    const std::string name = main::clean_file_name(wanted);
    const fs::path folder = downloads / main::product_folder / "Pictures";
    std::error_code ec;
    // Failure comes back through ec, so an uncreatable folder becomes an error answer and not an
    // exception.
    main::create_user_folders(folder, ec);
    if (ec) return fail(std::string(main::no_downloads_text));
    // Yields the name really used, which can differ from the one asked for. The report below is
    // built from it, so the page shows the file that exists.
    auto used = main::write_unique(folder, name, std::string_view(inv.body));
    if (!used) return fail(std::string(not_saved_text));
    core::journal::write(false, "картинка круга сохранена");
    main::SaveReport report{1, 1, 0, *used, main::place_name(downloads),
                            std::string(main::product_folder) + "/Pictures/" + *used};
    return report;
}

Answer krug_save_cmd(Call& call) {
    auto report = save_picture(call.inv, main::downloads_dir());
    if (!report) return fail(report.error());
    return reply(main::to_json(*report));
}

// The feed comes without an error branch: what the core returns is the answer as it stands.
asio::awaitable<Answer> kosmos_cmd(Call& call) {
    auto asked = core::kosmos::feed(call.arg<bool>("force"));
    co_return reply(co_await std::move(asked));
}

asio::awaitable<Answer> kosmos_article_cmd(Call& call) {
    auto asked = core::kosmos::article(std::move(call.arg<std::string>("slug")));
    co_return json_answer(co_await std::move(asked));
}

// Fetches an article's picture through the core, which gets the WebP reduction and the picture
// pool's executor, and answers with a URL as a JSON string.
asio::awaitable<Answer> kosmos_img_cmd(Call& call) {
    core::lib::ReducePicture reduce = [](std::span<const std::uint8_t> bytes) { return media_win::picture_webp(bytes); };
    auto asked = core::kosmos::image(std::move(call.arg<std::string>("url")), std::move(reduce),
                                     main::picture_pool().get_executor());
    auto url = co_await std::move(asked);
    if (!url) co_return fail(url.error());
    co_return reply(json(*url));
}

}  // namespace drelt::app::astro
