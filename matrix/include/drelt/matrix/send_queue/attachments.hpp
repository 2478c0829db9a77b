#pragma once
// Attachment contents as the queue stores them: the media given as placeholder URIs until the upload,
// and the rewrite that puts the uploaded references in their place.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "drelt/matrix/send_queue/types.hpp"

namespace drelt::matrix::send_queue {

struct Attachment {
    std::filesystem::path path;
    std::string mime;
    std::uint32_t width = 0;  // 0 when unknown
    std::uint32_t height = 0;
    std::string name;  // shown to users; the path's last component when empty
};

struct Caption {
    std::string text;
    std::optional<std::string> html;
};

// One attachment read into memory, with the placeholder its content refers to.
struct ReadAttachment {
    Attachment file;
    std::string placeholder;
    std::uint64_t size = 0;
};

bool is_placeholder(const std::string& uri);
std::string placeholder_uri(const std::string& txn_id, std::size_t index);

// An m.room.message content: one file as m.image / m.video / m.audio / m.file, several as a gallery
// ("dm.diviridu.gallery" with `itemtypes`). The caption counts only when its text is not blank.
json attachment_content(const std::vector<ReadAttachment>& files, const Caption& caption);

// Every placeholder the content refers to, in document order, once each.
std::vector<std::string> placeholders_in(const json& content);
// The mimetype named beside a placeholder (in the same object's `info`), or empty.
std::string mimetype_for(const json& content, const std::string& placeholder);
// Replaces `"url": placeholder` by the uploaded reference ({"url": mxc} or {"file": EncryptedFile}).
void put_uploaded(json& content, const std::string& placeholder, const json& uploaded);

// Whether a content relates to, replies to or redacts `id`; and rewrites such references.
bool refers_to(const json& content, const std::string& id);
void replace_reference(json& content, const std::string& from, const std::string& to);

}  // namespace drelt::matrix::send_queue
