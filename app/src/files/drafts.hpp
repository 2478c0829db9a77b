#pragma once
// Article drafts: one unsent article per chat, kept under the data folder's "article" folder in a folder
// named by the room id in lowercase hexadecimal. "doc.json" holds the blocks, the room and the title; the
// pictures the blocks show are copied beside it, so a draft outlives the send folder that start clears.
//
//   draft::save(root, "!a:b", "T", blocks);   // root: lib::article_dir()
//   auto loaded = draft::load(root, "!a:b");   // {b, previews} or nothing
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/command.hpp"

namespace drelt::app::draft {

// The folder of a chat's draft.
std::filesystem::path dir(const std::filesystem::path& root, const std::string& room);

// May the save copy this picture into the draft? (The page names only files the user handed over.)
using MayRead = std::function<bool(const std::filesystem::path&)>;

Status save(const std::filesystem::path& root, const std::string& room, const std::string& title,
            const nlohmann::json& blocks, const MayRead& may_read);

// A picture file to a data URL scaled by the factor; nothing when it does not decode.
using Preview = std::function<std::optional<std::string>(const std::filesystem::path&, double)>;
// {b, previews}; nothing when the chat has no readable draft.
std::optional<nlohmann::json> load(const std::filesystem::path& root, const std::string& room,
                                   const Preview& preview);

void erase(const std::filesystem::path& root, const std::string& room);
// Room id to title, one entry per readable draft.
nlohmann::json list(const std::filesystem::path& root);

// The commands `draft_save`, `draft_load`, `draft_erase`, `drafts`.
boost::asio::awaitable<Answer> save_cmd(Call& call);
boost::asio::awaitable<Answer> load_cmd(Call& call);
Answer erase_cmd(Call& call);
Answer list_cmd(Call& call);

}  // namespace drelt::app::draft
