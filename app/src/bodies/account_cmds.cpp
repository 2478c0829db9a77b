// The account, contact and administrator commands.
#include "bodies/account_cmds.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "drelt/core/account/account_sections.hpp"
#include "drelt/core/account/admin.hpp"
#include "drelt/core/account/contacts.hpp"
#include "drelt/core/account/devices.hpp"
#include "drelt/core/account/privacy.hpp"
#include "drelt/core/account/profile.hpp"
#include "drelt/core/account/signout.hpp"
#include "drelt/core/state/core.hpp"
#include "files/main_media.hpp"
#include "files/media_win.hpp"
#include "files/produced.hpp"

namespace drelt::app::account {

namespace asio = boost::asio;
namespace settings = core::settings;
namespace group = core::group;
using nlohmann::json;

namespace {

// The avatar's side: a smaller square is not enlarged.
constexpr std::uint32_t avatar_side = 512;

// Turns a core result into the command's answer: the error text on failure, else the value
// converted to JSON. It takes the result by value so that both can be moved out.
template <typename T>
Answer value_answer(Result<T, std::string> r) {
    if (!r) return fail(std::move(r.error()));
    return reply(json(std::move(*r)));
}

// For core calls that yield no value: success is answered with null, failure with a copy of the
// error text.
Answer status_answer(const Status& s) {
    if (!s) return fail(s.error());
    return null_reply();
}

// Gives a reference to the argument held in the call, not a copy. The commands below move from it,
// so each key can be read usefully only once per call.
std::string& text(Call& call, std::string_view key) {
    return call.arg<std::string>(key);
}

}  // namespace

// The pattern of most commands here: move the arguments out of the call, await the core, and let a
// helper shape the answer.
asio::awaitable<Answer> account_part(Call& call) {
    co_return value_answer(co_await settings::account_part(call.core(), std::move(text(call, "name"))));
}

// The value is taken as raw JSON and passed on unexamined, so judging whether it suits the field
// is left to the core.
asio::awaitable<Answer> set_birth(Call& call) {
    auto written = co_await settings::set_birth(call.core(), std::move(text(call, "field")),
                                                std::move(call.arg<json>("value")));
    co_return value_answer(std::move(written));
}

asio::awaitable<Answer> birth_cities(Call& call) {
    co_return value_answer(co_await settings::birth_cities(call.core(), std::move(text(call, "q"))));
}

// Hands the profile to reply as it is, without the JSON conversion that value_answer makes, and so
// unpacks the result itself.
asio::awaitable<Answer> profile(Call& call) {
    auto mine = co_await settings::profile(call.core());
    if (!mine) co_return fail(std::move(mine.error()));
    co_return reply(*mine);
}

asio::awaitable<Answer> set_name(Call& call) {
    co_return status_answer(co_await settings::set_name(call.core(), std::move(text(call, "name"))));
}

// Sets or removes the user's own photo. A given path is checked, then the file is turned into a
// square JPEG on the picture pool, and only the finished bytes go to the core.
asio::awaitable<Answer> my_photo(Call& call) {
    const std::string* path = call.maybe<std::string>("path");
    // A missing path is the request to remove the photo, not an error.
    if (!path) co_return status_answer(co_await settings::remove_my_photo(call.core()));

    const std::filesystem::path file = media_win::local_path(*path);
    // Checked before any work is queued. A refused path gets the same text as a file that yields
    // no picture.
    if (!produced::may_read(file)) co_return fail(std::string(settings::not_a_picture));
    // The coroutine reads file through the lambda's capture, not from its own frame. The lambda
    // therefore has to stay a named local that outlives the await; called as a temporary, it could
    // leave the capture dangling.
    auto work = [file]() -> asio::awaitable<std::optional<std::string>> {
        co_return media_win::square_jpeg(file, avatar_side);
    };
    std::optional<std::string> jpeg;
    try {
        // Decoding and scaling run on the pool's threads, which keeps the async workers free. An
        // exception thrown there comes out of this co_await and becomes the command's error text.
        jpeg = co_await asio::co_spawn(main::picture_pool(), work(), asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return fail(std::string(e.what()));
    }
    // An empty optional means no picture could be made, which is told apart from an exception: it
    // gets the fixed text, not the text of what was thrown.
    if (!jpeg) co_return fail(std::string(settings::not_a_picture));
    co_return value_answer(co_await settings::set_my_photo(call.core(), std::move(*jpeg)));
}

asio::awaitable<Answer> set_privacy(Call& call) {
    co_return status_answer(co_await settings::set_privacy(call.core(), std::move(text(call, "key")),
                                                           std::move(text(call, "mode"))));
}

asio::awaitable<Answer> privacy_modes(Call& call) {
    co_return value_answer(co_await settings::privacy_modes(call.core()));
}

// Unlike set_privacy, this answers with the value the core returns and not with null.
asio::awaitable<Answer> set_find(Call& call) {
    co_return value_answer(co_await settings::set_find(call.core(), std::move(text(call, "mode"))));
}

asio::awaitable<Answer> contact_me(Call& call) {
    co_return value_answer(co_await settings::contact_me(call.core()));
}

// All three texts are required arguments; they are passed on in the order phone, about, tg, which
// the compiler cannot check as the types are the same.
asio::awaitable<Answer> contact_save(Call& call) {
    auto saved = co_await settings::contact_save(call.core(), std::move(text(call, "phone")),
                                                 std::move(text(call, "about")), std::move(text(call, "tg")));
    co_return value_answer(std::move(saved));
}

asio::awaitable<Answer> contact_of(Call& call) {
    co_return value_answer(co_await settings::contact_of(call.core(), std::move(text(call, "user"))));
}

// Shows contact fields to a user; the list of fields is optional.
asio::awaitable<Answer> contact_show(Call& call) {
    std::optional<std::vector<std::string>> fields;
    // An absent list stays nullopt while an empty one arrives as an empty vector, so the core can
    // tell "not given" from "none".
    if (auto* given = call.maybe<std::vector<std::string>>("fields")) fields = std::move(*given);
    auto shown =
        co_await settings::contact_show(call.core(), std::move(text(call, "user")), std::move(fields));
    co_return value_answer(std::move(shown));
}

asio::awaitable<Answer> contacts(Call& call) {
    auto rows = co_await group::contacts_for_invite(call.core());
    if (!rows) co_return fail(std::move(rows.error()));
    // Made an array explicitly: a default JSON value is null, so without this an empty contact
    // list would reach the page as null and not as [].
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& row : *rows) out.push_back(group::to_json(row));
    co_return reply(out);
}

asio::awaitable<Answer> set_alias(Call& call) {
    co_return status_answer(co_await group::set_alias(call.core(), std::move(text(call, "user")),
                                                      std::move(text(call, "alias"))));
}

// One command for both directions: "on" true blocks the user, false lifts the block.
asio::awaitable<Answer> block(Call& call) {
    co_return status_answer(
        co_await group::block(call.core(), std::move(text(call, "user")), call.arg<bool>("on")));
}

asio::awaitable<Answer> set_muted(Call& call) {
    co_return status_answer(
        co_await group::set_muted(call.core(), std::move(text(call, "room")), call.arg<bool>("muted")));
}

asio::awaitable<Answer> drelt_users(Call& call) {
    co_return value_answer(co_await settings::drelt_users(call.core()));
}

asio::awaitable<Answer> drelt_ai(Call& call) {
    co_return value_answer(
        co_await settings::drelt_ai(call.core(), std::move(text(call, "user")), call.arg<bool>("on")));
}

// Switches one named feature for one user and answers with what the core returns after the change.
asio::awaitable<Answer> drelt_feature(Call& call) {
    auto features = co_await settings::drelt_feature(call.core(), std::move(text(call, "user")),
                                                     std::move(text(call, "feature")), call.arg<bool>("on"));
    co_return value_answer(std::move(features));
}

// Builds the list as contacts does, an array even when there are no rows. The device calls take
// the core's shared pointer from the context instead of call.core().
asio::awaitable<Answer> devices(Call& call) {
    auto rows = co_await core::devices::list(call.ctx.core);
    if (!rows) co_return fail(std::move(rows.error()));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& row : *rows) out.push_back(core::devices::to_json(row));
    co_return reply(out);
}

asio::awaitable<Answer> device_alias(Call& call) {
    co_return status_answer(co_await core::devices::alias(call.ctx.core, std::move(text(call, "id")),
                                                          std::move(text(call, "alias"))));
}

// Passes the password on by move, so the call keeps no second copy made here.
asio::awaitable<Answer> device_off(Call& call) {
    co_return status_answer(co_await core::devices::device_off(call.ctx.core, std::move(text(call, "id")),
                                                               std::move(text(call, "password"))));
}

asio::awaitable<Answer> logout(Call& call) {
    co_return status_answer(co_await settings::logout(call.ctx.core));
}

}  // namespace drelt::app::account
