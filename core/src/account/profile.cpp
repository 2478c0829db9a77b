// The own profile: display name and avatar on the homeserver, the greeting name at the helper service.
#include "drelt/core/account/profile.hpp"

#include "drelt/core/account/account_sections.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/groups/group_state.hpp"
#include "drelt/matrix/api/account.hpp"
#include "base/text.hpp"

namespace drelt::core::settings {

namespace asio = boost::asio;
using nlohmann::json;

// An empty result means "no name". That covers a missing name, a blank one and one equal to the
// user id: "@a:b" as the display name of user "@a:b" gives "".
std::string shown_name(const std::optional<std::string>& display_name, std::string_view user) {
    if (!display_name || chat::text::blank(*display_name) || *display_name == user) return "";
    return *display_name;
}

// Drops white space at both ends and turns each run inside into one space: "  Анна \t Мария "
// becomes "Анна Мария". It walks by whole characters through next_char, with at and end as byte
// offsets, so white space beyond ASCII can be recognised and no letter is split.
std::string normalise_name(std::string_view name) {
    std::string out;
    std::size_t at = 0;
    while (at < name.size()) {
        auto [c, len] = chat::text::next_char(name, at);
        if (chat::text::is_white_space(c)) {
            at += len;
            continue;
        }
        // Starts on a character already known not to be white space, so the word found here has at
        // least one character and the outer loop moves forward.
        std::size_t end = at;
        while (end < name.size()) {
            auto [d, dlen] = chat::text::next_char(name, end);
            if (chat::text::is_white_space(d)) break;
            end += dlen;
        }
        // The space goes in front of every word but the first, so none is left at the end.
        if (!out.empty()) out += ' ';
        out.append(name.substr(at, end - at));
        at = end;
    }
    return out;
}

// The name and the photo are treated differently on failure: an unread name fails the whole call,
// an unread photo just comes out as null.
asio::awaitable<Result<nlohmann::ordered_json, std::string>> profile(Core& core) {
    auto c = co_await group::connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto id = c->mx().user_id();
    if (!id) {
        journal::write(true, "имя в мессенджере не пришло: " + std::string(not_signed_in));
        co_return fail(std::string(profile_unread));
    }
    const std::string user = id->str();

    // The server may answer an account without a name with M_NOT_FOUND: that is no name, not a failure.
    std::optional<std::string> display;
    matrix::api::GetDisplayName get_name{user};
    auto name = co_await c->mx().send(get_name);
    if (name) {
        display = lib::json_text(*name, "displayname");
    } else if (!name.error().not_found()) {
        // With M_NOT_FOUND this branch is skipped and display stays unset, which shown_name turns
        // into an empty name.
        journal::write(true, "имя в мессенджере не пришло: " + name.error().describe());
        co_return fail(std::string(profile_unread));
    }

    std::optional<std::string> avatar;
    matrix::api::GetAvatarUrl get_avatar{user};
    // An error here is dropped on purpose of the result: the name already read is still worth
    // returning, and the journal line below then says there is no photo.
    if (auto got = co_await c->mx().send(get_avatar); got) {
        avatar = lib::json_text(*got, "avatar_url");
        // An empty address is what remove_my_photo writes, so it has to read as no photo rather
        // than as an address.
        if (avatar && avatar->empty()) avatar.reset();
    }

    const std::string shown = shown_name(display, user);
    journal::write(false, std::string("профиль: имя ") + (shown.empty() ? "нет" : "есть") + ", фото " +
                              (avatar ? "есть" : "нет"));
    nlohmann::ordered_json out;
    out["user"] = user;
    out["name"] = shown;
    out["avatar"] = avatar ? json(*avatar) : json(nullptr);
    co_return out;
}

// The homeserver is changed first and decides the outcome. The copy in the account section follows
// only after that succeeds.
asio::awaitable<Status> set_name(Core& core, std::string name) {
    const std::string normal = normalise_name(name);
    // A name of nothing but white space is empty after normalising and is refused before any
    // connection is made.
    if (normal.empty()) co_return fail(std::string(type_a_name));
    auto c = co_await group::connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto id = c->mx().user_id();
    if (!id) {
        journal::write(true, "имя в мессенджер не легло: " + std::string(not_signed_in));
        co_return fail(std::string(name_not_set));
    }
    matrix::api::SetDisplayName set{id->str(), normal};
    if (auto done = co_await c->mx().send(set); !done) {
        journal::write(true, "имя в мессенджер не легло: " + done.error().describe());
        co_return fail(std::string(name_not_set));
    }
    journal::write(false, "имя в мессенджере сменено");
    json section = {{"name", normal}};
    // A failure here is journalled and the call still succeeds, because the new name already
    // stands at the homeserver.
    if (auto put = co_await account_section_put(core, "name", std::move(section)); !put)
        journal::write(true, "имя в аккаунт Дрелта не легло: " + put.error());
    co_return Status{};
}

// Two steps in a fixed order: the upload yields the address that the profile is then pointed at.
// If the second step fails, the profile request did not succeed and the caller gets the error
// instead of the address.
asio::awaitable<Result<std::string, std::string>> set_my_photo(Core& core, std::string jpeg) {
    auto c = co_await group::connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto id = c->mx().user_id();
    if (!id) {
        journal::write(true, "фото не встало: " + std::string(not_signed_in));
        co_return fail(std::string(photo_not_set));
    }
    auto uploaded = co_await c->mx().upload(std::move(jpeg), "image/jpeg");
    if (!uploaded) {
        journal::write(true, "фото не встало: " + uploaded.error().describe());
        co_return fail(std::string(photo_not_set));
    }
    // The address is not moved out here, since it is returned to the caller at the end.
    matrix::api::SetAvatarUrl set{id->str(), *uploaded};
    if (auto done = co_await c->mx().send(set); !done) {
        journal::write(true, "фото не встало: " + done.error().describe());
        co_return fail(std::string(photo_not_set));
    }
    journal::write(false, "своё фото сменено");
    co_return std::move(*uploaded);
}

asio::awaitable<Status> remove_my_photo(Core& core) {
    auto c = co_await group::connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto id = c->mx().user_id();
    if (!id) {
        journal::write(true, "фото не убралось: " + std::string(not_signed_in));
        co_return fail(std::string(photo_not_removed));
    }
    // The photo is removed by setting an empty address; profile() reads that back as null. The
    // uploaded image itself is not touched by this call.
    matrix::api::SetAvatarUrl clear{id->str(), ""};
    if (auto done = co_await c->mx().send(clear); !done) {
        journal::write(true, "фото не убралось: " + done.error().describe());
        co_return fail(std::string(photo_not_removed));
    }
    journal::write(false, "своё фото убрано");
    co_return Status{};
}

}  // namespace drelt::core::settings
