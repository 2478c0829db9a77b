#pragma once
// Matrix identifiers: user ids, room ids (with or without a server part), room aliases, event ids,
// server names and mxc:// media URIs. Parsing checks the grammar; the values are then known good.
#include <compare>
#include <functional>
#include <string>
#include <string_view>

#include "drelt/matrix/error.hpp"

namespace drelt::matrix {

// host, host:port, IPv4, [IPv6] or [IPv6]:port.
bool is_valid_server_name(std::string_view text);

class UserId {
public:
    static MxResult<UserId> parse(std::string_view text);
    const std::string& str() const { return text_; }
    std::string_view localpart() const;
    std::string_view server_name() const;
    auto operator<=>(const UserId&) const = default;

private:
    explicit UserId(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// "!opaque:server", or from room version 12 on "!opaque" with no server part.
class RoomId {
public:
    static MxResult<RoomId> parse(std::string_view text);
    const std::string& str() const { return text_; }
    // Empty for the ids of room version 12 and later.
    std::string_view server_name() const;
    auto operator<=>(const RoomId&) const = default;

private:
    explicit RoomId(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

class RoomAlias {
public:
    static MxResult<RoomAlias> parse(std::string_view text);
    const std::string& str() const { return text_; }
    std::string_view localpart() const;
    std::string_view server_name() const;
    auto operator<=>(const RoomAlias&) const = default;

private:
    explicit RoomAlias(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

class EventId {
public:
    static MxResult<EventId> parse(std::string_view text);
    const std::string& str() const { return text_; }
    auto operator<=>(const EventId&) const = default;

private:
    explicit EventId(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// mxc://server/media-id; the media id is limited to [A-Za-z0-9_-] so it is safe in a URL path.
class MxcUri {
public:
    static MxResult<MxcUri> parse(std::string_view text);
    std::string str() const { return "mxc://" + server_ + "/" + media_id_; }
    const std::string& server_name() const { return server_; }
    const std::string& media_id() const { return media_id_; }
    auto operator<=>(const MxcUri&) const = default;

private:
    MxcUri(std::string server, std::string media_id)
        : server_(std::move(server)), media_id_(std::move(media_id)) {}
    std::string server_;
    std::string media_id_;
};

}  // namespace drelt::matrix

template <>
struct std::hash<drelt::matrix::UserId> {
    size_t operator()(const drelt::matrix::UserId& id) const noexcept {
        return std::hash<std::string>{}(id.str());
    }
};
template <>
struct std::hash<drelt::matrix::RoomId> {
    size_t operator()(const drelt::matrix::RoomId& id) const noexcept {
        return std::hash<std::string>{}(id.str());
    }
};
