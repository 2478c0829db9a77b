// Forwarding a message of the open chat. The open chat is held only while the copy's content is made; the
// files' fetches, the target's lookup, any upload and the send run without it, so the chat's other
// commands go on meanwhile. The client slot and the sync slot are read after the open chat is let go.
#include "drelt/core/compose/forward.hpp"

#include "drelt/core/base/journal.hpp"
#include "drelt/core/chat/own_content.hpp"
#include "drelt/core/compose/chat_lists.hpp"
#include "drelt/core/compose/compose.hpp"
#include "drelt/core/media/media_fetch.hpp"
#include "drelt/core/media/media_library.hpp"
#include "drelt/core/media/media_send.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/matrix_account.hpp"
#include "drelt/matrix/ids.hpp"
#include "drelt/matrix/send_queue/send_queue.hpp"
#include "drelt/matrix/sync/sync_service.hpp"

namespace drelt::core::lib {

std::optional<nlohmann::json> forward_file(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    if (auto file = object.find("file"); file != object.end() && file->is_object())
        return nlohmann::json{{"file", *file}};
    if (auto url = object.find("url"); url != object.end() && url->is_string())
        return nlohmann::json{{"url", *url}};
    return std::nullopt;
}

}  // namespace drelt::core::lib

namespace drelt::core::chat {

namespace asio = boost::asio;
using nlohmann::json;
using Pointer = json::json_pointer;

namespace {

constexpr const char* label = "пересылка";
constexpr const char* file_label = "файл к пересылке";
constexpr const char* inner_file_label = "вложенный файл к пересылке";

void collect_sealed(const json& value, const Pointer& at, std::vector<Pointer>& out) {
    if (value.is_object()) {
        if (carries_file_key(value)) {
            out.push_back(at);
            return;
        }
        for (const auto& [key, child] : value.items()) collect_sealed(child, at / key, out);
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) collect_sealed(value[i], at / i, out);
    }
}

Result<json, std::string> content_of(Open& open, const std::string& id) {
    auto item = find_item(open, id);
    if (!item) return fail(item.error());
    const auto list_now = [&]() -> std::optional<MsgTodo> {
        if (!item->event_id) return std::nullopt;
        auto list = find_list(open, *item->event_id);
        if (!list) return std::nullopt;
        return std::move(*list);
    };
    return forward_content(*item, list_now);
}

// A fetch's failure as `forward` answers it; the fetch has journalled it already.
std::string fetch_answer(const std::string& error) {
    static constexpr std::string_view danger = "danger:";
    if (error.rfind(danger, 0) == 0) return forward_danger_text(error.substr(danger.size()));
    return forward_fetch_failed_text;
}

std::string mime_of(const json& object) {
    const json* info = object.is_object() && object.contains("info") ? &object["info"] : nullptr;
    if (info && info->is_object())
        if (auto m = info->find("mimetype"); m != info->end() && m->is_string()) return m->get<std::string>();
    return "application/octet-stream";
}

// The target chat, looked at before the files are fetched (they must know whether it is encrypted); its
// refusal is answered only once the files passed, in the order the steps name.
struct Target {
    std::optional<std::string> refusal;
    std::optional<std::string> cause;  // journalled with the refusal
    std::shared_ptr<MatrixAccount> account;
    bool clear = false;  // no encryption: no file key may go there
    bool signed_out = false;
};

asio::awaitable<Target> target_of(std::shared_ptr<Core> core, const std::string& to) {
    Target t;
    auto client = co_await core->client();
    if (!client) {
        t.refusal = client.error();
        t.signed_out = true;
        co_return t;
    }
    t.account = std::dynamic_pointer_cast<MatrixAccount>(*client);
    if (!matrix::RoomId::parse(to)) {
        t.refusal = forward_bad_room_text;
        co_return t;
    }
    auto sync = co_await core->sync_service();
    auto info = sync ? sync->rooms().get(to) : std::nullopt;
    if (!t.account || !info || info->membership != matrix::room::Membership::join) {
        t.refusal = forward_no_room_text;
        co_return t;
    }
    auto encrypted = co_await sync->is_encrypted(to);
    if (!encrypted) {
        t.refusal = not_sent_text;
        t.cause = "шифрование чата не узнать: " + encrypted.error().describe();
        co_return t;
    }
    t.clear = !*encrypted;
    co_return t;
}

Status upload_failed(const std::string& cause) {
    journal::write(true, "пересылка не ушла: файл заново не загрузился: " + cause);
    return fail(std::string(not_sent_text));
}

// Into a chat without encryption: every file key still in the content (thumbnails, an article's
// pictures) is replaced by the same file uploaded again under a key of its own.
asio::awaitable<Status> seal_anew(json& content, lib::FetchContext ctx, const std::shared_ptr<MatrixAccount>& account) {
    for (const auto& at : sealed_files(content)) {
        auto source = lib::parse_media_source(json{{"file", content[at]}});
        if (!source) co_return fail(std::string(forward_sealed_text));
        auto bytes = co_await lib::fetch_media(ctx, *source, lib::MediaOrigin::received, inner_file_label);
        if (!bytes) co_return fail(fetch_answer(bytes.error()));
        auto up = co_await upload_media(account, std::move(*bytes), "application/octet-stream", true, {});
        if (!up) co_return upload_failed(up.error());
        content[at] = (*up)["file"];
    }
    co_return Status{};
}

}  // namespace

std::string forward_danger_text(const std::string& threat) {
    return "Антивирус нашёл угрозу (" + threat + ") — такой файл переслать нельзя.";
}

Result<json, std::string> forward_content(const matrix::timeline::EventItem& item,
                                          const std::function<std::optional<MsgTodo>()>& list_now) {
    const std::optional<std::string>& text = item.latest_edit_json ? item.latest_edit_json : item.json_text;
    if (!text) return fail(std::string(still_sending_text));
    json event;
    try {
        event = json::parse(*text);
    } catch (const json::exception& e) {
        return fail(std::string(e.what()));
    }
    json content = event.is_object() && event.contains("content") ? event["content"] : json(nullptr);
    if (content.is_object())
        if (auto fresh = content.find("m.new_content"); fresh != content.end() && fresh->is_object()) {
            json latest = *fresh;
            content = std::move(latest);
        }
    if (!content.is_object()) return fail(std::string(not_forwardable_text));
    content.erase("m.relates_to");
    content.erase("m.mentions");
    // Only the program's own list becomes text; the phone's travels as the list it was sent as.
    if (content.erase(std::string(list_key)) > 0) {
        if (auto list = list_now ? list_now() : std::nullopt) content["body"] = list_text(*list);
        content.erase("format");
        content.erase("formatted_body");
    }
    return content;
}

std::vector<Pointer> forward_spots(const json& content) {
    std::vector<Pointer> out;
    if (lib::forward_file(content)) out.emplace_back();
    if (auto items = content.find("itemtypes"); items != content.end() && items->is_array())
        for (std::size_t i = 0; i < items->size(); ++i)
            if (lib::forward_file((*items)[i])) out.push_back(Pointer("/itemtypes") / i);
    return out;
}

bool carries_file_key(const json& value) {
    if (!value.is_object()) return false;
    auto key = value.find("key");
    return key != value.end() && key->is_object() && key->contains("k");
}

std::vector<Pointer> sealed_files(const json& content) {
    std::vector<Pointer> out;
    collect_sealed(content, Pointer(), out);
    return out;
}

asio::awaitable<Status> forward(std::shared_ptr<Core> core, std::string id, std::string to) {
    json content;
    {
        auto open = co_await core->open_room();
        if (!open) co_return fail(open.error());
        auto made = log_failure(label, content_of(**open, id));
        if (!made) co_return fail(made.error());
        content = std::move(*made);
    }

    Target target = co_await target_of(core, to);
    // Signed out, no file can be fetched: that is the answer, not the failed fetch.
    if (target.signed_out) co_return fail(*target.refusal);
    lib::MediaUse use = co_await lib::media_use(core);
    for (const Pointer& at : forward_spots(content)) {
        const json reference = *lib::forward_file(content[at]);
        auto source = lib::parse_media_source(reference);
        if (!source) continue;
        auto bytes = co_await lib::fetch_media(use.ctx, *source, lib::MediaOrigin::received, file_label);
        if (!bytes) co_return fail(fetch_answer(bytes.error()));
        if (!target.clear || !reference.contains("file") || target.refusal) continue;
        // The message's own file goes up again as plain media, as a file sent there would.
        auto up = co_await upload_media(target.account, std::move(*bytes), mime_of(content[at]), false, {});
        if (!up) co_return upload_failed(up.error());
        content[at].erase("file");
        content[at]["url"] = (*up)["url"];
    }

    if (target.refusal) {
        if (target.cause) journal::write(true, "пересылка не ушла: " + *target.cause);
        co_return fail(*target.refusal);
    }
    if (target.clear)
        if (Status sealed = co_await seal_anew(content, use.ctx, target.account); !sealed) co_return sealed;

    try {
        (void)content.dump();
    } catch (const json::exception& e) {
        co_return fail(std::string(e.what()));
    }
    auto queue = target.account->sending().queue;
    std::string refused = "очереди отправки ещё нет";
    if (queue) {
        auto queued = queue->send(to, "m.room.message", std::move(content));
        refused = queued ? std::string() : queued.error().message;
    }
    if (!refused.empty()) {
        journal::write(true, "пересылка не ушла: " + refused);
        co_return fail(std::string(not_sent_text));
    }
    journal::write(false, "переслано в другой чат");
    co_return Status{};
}

}  // namespace drelt::core::chat
