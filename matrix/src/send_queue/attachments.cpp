/*
 * Builds the message content for files that are not uploaded yet and edits it as the queue works
 * through them. attachment_content writes a placeholder URI where the media address belongs;
 * placeholders_in finds those URIs again, mimetype_for looks up the type for an upload, and
 * put_uploaded swaps in the real address. The last two functions follow relations between events,
 * and both must look at the same three fields.
 */
#include "drelt/matrix/send_queue/attachments.hpp"

#include <algorithm>

namespace drelt::matrix::send_queue {

namespace {

// Empty text is blank as well, since all_of holds for no characters. The lambda takes unsigned
// char because isspace is undefined for negative values.
bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

std::string name_of(const Attachment& file) {
    return file.name.empty() ? file.path.filename().string() : file.name;
}

json info_of(const ReadAttachment& file) {
    json info = {{"mimetype", file.file.mime}, {"size", file.size}};
    // A width of 0 means no dimensions, and then both fields are left out.
    if (file.file.width != 0) {
        info["w"] = file.file.width;
        info["h"] = file.file.height;
    }
    return info;
}

// rfind with position 0 can match only at the start, so this is a prefix test.
std::string msgtype_of(const std::string& mime) {
    if (mime.rfind("image/", 0) == 0) return "m.image";
    if (mime.rfind("video/", 0) == 0) return "m.video";
    if (mime.rfind("audio/", 0) == 0) return "m.audio";
    return "m.file";
}

// A missing field and one of another type both give empty text, so callers cannot tell them from
// an empty string.
std::string str_at(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Calls f on an object before going into its children. The loop starts after f returns, so f may
// add or erase keys.
template <typename F>
void walk(json& value, const F& f) {
    if (value.is_object()) {
        f(value);
        for (auto& [key, child] : value.items()) walk(child, f);
    } else if (value.is_array()) {
        for (auto& child : value) walk(child, f);
    }
}

}  // namespace

bool is_placeholder(const std::string& uri) {
    return uri.rfind(placeholder_prefix, 0) == 0;
}

// The index keeps the files of one message apart: transaction "ab" with two files gives the prefix
// followed by "ab-0" and "ab-1".
std::string placeholder_uri(const std::string& txn_id, std::size_t index) {
    return placeholder_prefix + txn_id + "-" + std::to_string(index);
}

// One file becomes an ordinary media message, several become a gallery. A caption of spaces alone
// counts as none, and its HTML is dropped with it.
json attachment_content(const std::vector<ReadAttachment>& files, const Caption& caption) {
    const bool has_caption = !blank(caption.text);
    json content;
    if (files.size() == 1) {
        const ReadAttachment& f = files[0];
        // For a.png with the caption "Hi", body is "Hi" and filename is "a.png". Without a
        // caption, body is "a.png" and there is no filename.
        content = {{"msgtype", msgtype_of(f.file.mime)},
                   {"body", has_caption ? caption.text : name_of(f.file)},
                   {"info", info_of(f)},
                   {"url", f.placeholder}};
        if (has_caption) content["filename"] = name_of(f.file);
    } else {
        json items = json::array();
        for (const auto& f : files) {
            // Items are either images or files here, so a video in a gallery is marked "m.file".
            items.push_back({{"itemtype", f.file.mime.rfind("image/", 0) == 0 ? "m.image" : "m.file"},
                             {"body", name_of(f.file)},
                             {"info", info_of(f)},
                             {"url", f.placeholder}});
        }
        content = {{"msgtype", "dm.diviridu.gallery"},
                   {"body", has_caption ? caption.text : ""},
                   {"itemtypes", items}};
    }
    if (has_caption && caption.html) {
        content["format"] = "org.matrix.custom.html";
        content["formatted_body"] = *caption.html;
    }
    return content;
}

// Lists each placeholder once, in the order the walk meets it; uploads follow that order. The copy
// is there because walk needs a value it may change.
std::vector<std::string> placeholders_in(const json& content) {
    std::vector<std::string> out;
    json copy = content;
    walk(copy, [&](json& object) {
        auto it = object.find("url");
        if (it == object.end() || !it->is_string()) return;
        std::string uri = it->get<std::string>();
        if (is_placeholder(uri) && std::find(out.begin(), out.end(), uri) == out.end()) out.push_back(uri);
    });
    return out;
}

// The first object with this URI and a non-empty type wins. The result is empty if there is none.
std::string mimetype_for(const json& content, const std::string& placeholder) {
    std::string out;
    json copy = content;
    walk(copy, [&](json& object) {
        if (!out.empty() || str_at(object, "url") != placeholder) return;
        auto info = object.find("info");
        if (info != object.end() && info->is_object()) out = str_at(*info, "mimetype");
    });
    return out;
}

void put_uploaded(json& content, const std::string& placeholder, const json& uploaded) {
    walk(content, [&](json& object) {
        auto it = object.find("url");
        if (it == object.end() || !it->is_string() || it->get<std::string>() != placeholder) return;
        // An encrypted upload brings "file" and no "url", so the placeholder has to be removed and
        // not just overwritten.
        object.erase("url");
        for (const auto& [key, value] : uploaded.items()) object[key] = value;
    });
}

// Checks the redaction target, the relation's event and the reply target. The id must not be
// empty, since str_at gives empty text for a missing field and that would match.
bool refers_to(const json& content, const std::string& id) {
    if (!content.is_object()) return false;
    if (str_at(content, "redacts") == id) return true;
    auto rel = content.find("m.relates_to");
    if (rel == content.end() || !rel->is_object()) return false;
    if (str_at(*rel, "event_id") == id) return true;
    auto reply = rel->find("m.in_reply_to");
    return reply != rel->end() && reply->is_object() && str_at(*reply, "event_id") == id;
}

// Each place is tested by itself, because one event can hold the id in its relation and in its
// reply.
void replace_reference(json& content, const std::string& from, const std::string& to) {
    if (!content.is_object()) return;
    if (str_at(content, "redacts") == from) content["redacts"] = to;
    auto rel = content.find("m.relates_to");
    if (rel == content.end() || !rel->is_object()) return;
    if (str_at(*rel, "event_id") == from) (*rel)["event_id"] = to;
    auto reply = rel->find("m.in_reply_to");
    if (reply != rel->end() && reply->is_object() && str_at(*reply, "event_id") == from)
        (*reply)["event_id"] = to;
}

}  // namespace drelt::matrix::send_queue
