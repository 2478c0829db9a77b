#pragma once
// The group records the front end renders as they stand (their keys, order and nulls are a contract
// with it), and the commands that read a group: `group_info`, `knocks`, `chat_owner`.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "drelt/core/groups/group.hpp"
#include "drelt/core/groups/group_state.hpp"

namespace drelt::core::group {

struct GroupMember {
    std::string user;
    std::string name;
    std::optional<std::string> avatar;
    std::uint8_t role = role_member;
    bool invited = false;
    std::int64_t level = 0;
    std::optional<std::string> app;
};

// What the signed-in user may do, and what every member may do.
struct GroupRights {
    std::int64_t level = 0;
    bool invite = false;
    bool kick = false;
    bool edit = false;
    bool rights = false;
    bool roles = false;
    bool write_all = false;
    bool invite_all = false;
    bool edit_all = false;
    bool call_all = false;
};

struct GroupSheet {
    std::optional<std::string> topic;
    std::vector<GroupMember> members;
    GroupRights rights;
    bool muted = false;
    std::vector<GroupMember> knocks;
    std::optional<std::string> link;
    bool open = false;
    std::uint64_t count = 0;
    bool hidden = false;
    std::vector<std::string> inside;
};

struct GroupKind {
    bool open = false;
    std::optional<std::string> address;
    bool admin = false;
    bool history = false;
    bool hide = false;
    bool secure = false;
};

struct ContactRow {
    std::string user;
    std::string name;
    std::optional<std::string> avatar;
};

nlohmann::ordered_json to_json(const GroupMember& m);
nlohmann::ordered_json to_json(const GroupRights& r);
nlohmann::ordered_json to_json(const GroupSheet& s);
nlohmann::ordered_json to_json(const GroupKind& k);
nlohmann::ordered_json to_json(const ContactRow& c);

GroupRights rights_of(const PowerLevels& levels, std::string_view me);

// The kinds of client each user's devices run, from a keys query's "device_keys": sorted by bytes and
// joined with ", "; users with no kind are left out.
std::map<std::string, std::string> apps_from_device_keys(const nlohmann::json& device_keys);

// Everything a sheet is made of, once read.
struct SheetInputs {
    std::string me;
    std::string server;
    std::optional<std::string> topic;  // as the local room state has it
    std::vector<MemberRow> rows;
    PowerLevels levels;
    nlohmann::json aliases;               // the aliases account data
    nlohmann::json mute;                  // the mute account data
    std::optional<nlohmann::json> flags;  // the group flags, read for members only
    std::map<std::string, std::string> apps;  // read for admins only
    std::string join_rule;
    std::optional<std::string> canonical_alias;
    std::string room;
    std::vector<std::string> wrote;  // who wrote in the open chat, when this is the open chat
};
GroupSheet sheet_from(const SheetInputs& in);

// How the member rows are fetched: the server's list by default.
using MemberRead =
    std::function<boost::asio::awaitable<std::optional<std::vector<MemberRow>>>(const Connected&, std::string)>;

// The body of `group_info`. A member list the server does not give is taken from the local store.
boost::asio::awaitable<Result<GroupSheet, std::string>> build_group_sheet(Core& core, std::string room,
                                                                          std::vector<std::string> wrote,
                                                                          MemberRead read_members = room_members);
// `knocks`: the join requests waiting, for admins; 0 in a direct chat and for members.
boost::asio::awaitable<Result<std::uint64_t, std::string>> knocks(Core& core, std::string room);
// `chat_owner`: whether the signed-in user owns the chat.
boost::asio::awaitable<Result<bool, std::string>> chat_owner(Core& core, std::string room);

}  // namespace drelt::core::group
