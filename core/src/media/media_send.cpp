// Sending prepared files to the chat a job was started in.
#include "drelt/core/media/media_send.hpp"

#include <fstream>
#include <iterator>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/matrix_account.hpp"
#include "drelt/matrix/crypto/attachment.hpp"
#include "drelt/matrix/send_queue/attachments.hpp"
#include "drelt/matrix/send_queue/send_queue.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "base/text.hpp"

namespace drelt::core::chat {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

// Turns a byte count into a whole percent and passes it on only when that percent has changed.
// With 1 of 3 bytes done, 100 / 3 gives 33 and the report gets 0.33; further calls that still come
// to 33 are dropped.
void PercentReporter::operator()(std::uint64_t done, std::uint64_t total) {
    // A zero total reads as 0 percent, which avoids a division by zero. Clamping done to total
    // keeps the result at 100 or below when more bytes are counted than were measured beforehand.
    std::uint32_t p = total == 0 ? 0 : static_cast<std::uint32_t>(std::min(done, total) * 100 / total);
    // The exchange stores the new percent and hands back the previous one in a single step, so the
    // comparison and the update cannot drift apart. It runs even when no report is set.
    if (last_.exchange(p) == p) return;
    if (report_) report_("up", p / 100.0);
}

namespace {

// A caption counts only with a character that is not Unicode white space; its HTML only beside such a text.
bool has_text(const std::string& text) {
    return !text::blank(text);
}

// An empty file gives an empty string, while nullopt means that the file did not open or that
// reading broke. Callers must test the optional, not the length.
std::optional<std::string> read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Searching backwards from position 0 can match only at the very start, so the rest of a long
// string is not scanned.
bool starts(const std::string& s, std::string_view prefix) {
    return s.rfind(prefix, 0) == 0;
}

// {body, info, url | file} of one uploaded file.
asio::awaitable<Result<json, std::string>> upload_file(RoomSender& room, const OutgoingFile& file,
                                                       bool encrypted, UploadProgress progress) {
    // The file is held whole in memory, because the upload takes its bytes as one string.
    auto bytes = read_whole(file.path);
    if (!bytes) co_return fail("«" + file.path.filename().string() + "» не прочитался");
    // The size is taken here because the bytes are moved into the upload below. The gallery later
    // reads this field back to advance its progress.
    json info = {{"mimetype", file.mime}, {"size", bytes->size()}};
    // A width of 0 means that no dimensions are known, and then neither side is written. The
    // height is not tested by itself.
    if (file.width != 0) {
        info["w"] = file.width;
        info["h"] = file.height;
    }
    json content = {{"body", file.path.filename().string()}, {"info", std::move(info)}};
    auto uploaded = co_await room.upload(std::move(*bytes), file.mime, encrypted, std::move(progress));
    if (!uploaded) co_return fail(uploaded.error());
    // The upload answers with either "url" or "file", and merging its keys lets both the open and
    // the encrypted form pass through the same code.
    for (const auto& [key, value] : uploaded->items()) content[key] = value;
    co_return content;
}

// The formatted pair is added only when there is both a visible text and its HTML. The plain body
// is the caller's to set, since a single file and a gallery place it differently.
void add_caption(json& content, const std::string& text, const std::optional<std::string>& html) {
    if (!has_text(text) || !html) return;
    content["format"] = "org.matrix.custom.html";
    content["formatted_body"] = *html;
}

// Chooses between two roads for a lone file. Most go to the room's own attachment sending; audio
// or video without dimensions is uploaded here and sent as a plain "m.file" message. Only this
// second road feeds the percent reporter.
asio::awaitable<Status> send_one(RoomSender& room, const OutgoingFile& file, const std::string& text,
                                 const std::optional<std::string>& html, PercentReporter& up) {
    const bool sound_or_video = file.mime.size() >= 6 && (starts(file.mime, "audio/") || starts(file.mime, "video/"));
    // A video with a known width takes the attachment road, as do images and documents. For
    // example, "video/mp4" with width 640 goes there, while "audio/ogg" with width 0 goes on
    // below.
    if (file.width != 0 || !sound_or_video) {
        // A blank text is replaced by an empty one and its HTML is dropped with it, the same rule
        // that add_caption keeps for messages built here.
        if (!has_text(text)) co_return co_await room.send_attachment(file, std::string(), std::nullopt);
        co_return co_await room.send_attachment(file, text, html);
    }
    auto encrypted = co_await room.encrypted();
    if (!encrypted) co_return fail(encrypted.error());
    std::error_code ec;
    // The upload callback tells only how many bytes have gone, so the total has to be measured
    // before it starts.
    const std::uint64_t size = fs::file_size(file.path, ec);
    if (ec) co_return fail(ec.message());
    // The reporter is captured by reference. It lives in the frame of send_files_with, which stays
    // suspended until this send is over.
    UploadProgress progress = [&up, size](std::uint64_t sent) { up(sent, size); };
    auto content = co_await upload_file(room, file, *encrypted, std::move(progress));
    if (!content) co_return fail(content.error());
    (*content)["msgtype"] = "m.file";
    // With a caption the body becomes the caption, so the file name is first copied to "filename".
    // The order matters: the second assignment overwrites the name. Without a caption the body
    // stays the file name.
    if (has_text(text)) {
        (*content)["filename"] = (*content)["body"];
        (*content)["body"] = text;
    }
    add_caption(*content, text, html);
    co_return co_await room.send_message(std::move(*content));
}

// Uploads the files one after another and then sends a single message that lists them all. If one
// upload fails, the function returns before any message is sent, so the chat does not get a
// partial gallery.
asio::awaitable<Status> send_gallery(RoomSender& room, const std::vector<OutgoingFile>& files,
                                     const std::string& text, const std::optional<std::string>& html,
                                     PercentReporter& up) {
    auto encrypted = co_await room.encrypted();
    if (!encrypted) co_return fail(encrypted.error());
    std::uint64_t total = 0;
    for (const auto& f : files) {
        std::error_code ec;
        auto size = fs::file_size(f.path, ec);
        // A size that cannot be read is left out of the total instead of ending the send. If the
        // file is really gone, upload_file fails on it with its name.
        if (!ec) total += size;
    }
    std::uint64_t done = 0;
    json items = json::array();
    for (const auto& f : files) {
        const std::uint64_t before = done;
        // The count is offset by the files already finished, so the percent runs once over the
        // whole gallery. With files of 300 and 100 bytes, 50 bytes into the second give 350 of
        // 400, reported as 0.87. The offset is captured by value because done changes later.
        UploadProgress progress = [&up, before, total](std::uint64_t sent) { up(before + sent, total); };
        auto item = co_await upload_file(room, f, *encrypted, std::move(progress));
        if (!item) co_return fail(item.error());
        // Advances by the length actually read, not by the size measured earlier.
        done += (*item)["info"]["size"].get<std::uint64_t>();
        (*item)["itemtype"] = starts(f.mime, "image/") ? "m.image" : "m.file";
        items.push_back(std::move(*item));
    }
    json content = {{"msgtype", "dm.diviridu.gallery"}, {"body", has_text(text) ? text : ""}, {"itemtypes", items}};
    add_caption(content, text, html);
    co_return co_await room.send_message(std::move(content));
}

}  // namespace

// Runs the whole operation: scanning where it applies, then one send for what is left, then
// removal of temporary copies. The dependencies are held by value, so the callables in them stay
// alive while their coroutines are suspended. The report's total equals its sent and blocked files
// together.
asio::awaitable<Result<SendReport, std::string>> send_files_with(SendFilesDeps deps, std::vector<OutgoingFile> files,
                                                                 bool unchanged, std::string text,
                                                                 std::optional<std::string> html, StageReport report) {
    SendReport out;
    out.total = files.size();
    std::vector<OutgoingFile> kept;
    // Only files sent unchanged are scanned here; the others are taken over as they are.
    if (unchanged) {
        if (report) report("scan", 0);
        for (auto& f : files) {
            auto bytes = read_whole(f.path);
            // One unreadable file ends the operation before anything is sent, because sending
            // starts only after the whole loop.
            if (!bytes) co_return fail("«" + f.name + "» не прочитался.");
            scan::ScanVerdict verdict = co_await deps.scan(std::move(*bytes));
            // Only an infected verdict holds a file back. An unknown one, such as when the service
            // did not answer, lets the file go on like a clean one.
            if (verdict.kind == scan::ScanVerdict::Kind::infected) {
                journal::write(true, "не отправлен опасный файл: " + verdict.threat);
                out.blocked.emplace_back(f.name, verdict.threat);
                continue;
            }
            kept.push_back(std::move(f));
        }
    } else {
        kept = std::move(files);
    }
    // Counted before the send, but returned only if the send succeeds.
    out.sent = kept.size();

    std::optional<std::string> error;
    // When every file was blocked, the room is not asked for and the caption is not sent either.
    // The result is still a success, with sent at 0 and the blocked files listed.
    if (!kept.empty()) {
        std::unique_ptr<RoomSender> room = co_await deps.room();
        if (!room) {
            error = no_chat_text;
        } else {
            PercentReporter up(report);
            Status sent;
            if (kept.size() == 1)
                sent = co_await send_one(*room, kept[0], text, html, up);
            else
                sent = co_await send_gallery(*room, kept, text, html, up);
            // The detailed reason goes to the journal, and the caller gets one general text. The
            // error is kept in a variable instead of being returned at once, so that the removal
            // below also runs after a failed send.
            if (!sent) {
                journal::write(true, "вложения не отправились: " + sent.error());
                error = not_sent_text;
            } else {
                journal::write(false, "вложений в очереди отправки: " + std::to_string(out.sent));
            }
        }
    }
    // The shell's copies are this operation's to remove; the user's own files never are.
    if (!unchanged)
        for (const auto& f : kept) {
            std::error_code ec;
            // The error code overload keeps a failed removal from throwing, and its result is
            // ignored: it does not change the outcome of the send.
            fs::remove(f.path, ec);
        }
    if (error) co_return fail(*error);
    co_return out;
}

// A room named by the caller wins; otherwise the currently held chat slot decides. With neither
// there is nullopt, which send_files later turns into the "no chat" error.
asio::awaitable<std::optional<std::string>> job_room(std::shared_ptr<Core> core, std::optional<std::string> named) {
    if (named) co_return named;
    auto slot = co_await core->chat_slot();
    if (!slot.slot()) co_return std::nullopt;
    co_return slot.slot()->room;
}

// Uploads the bytes and returns the part of the message content that points to them: {"url"} for
// an open room, {"file"} for an encrypted one.
asio::awaitable<Result<json, std::string>> upload_media(std::shared_ptr<MatrixAccount> account, std::string bytes,
                                                        std::string mime, bool encrypted, UploadProgress progress) {
    matrix::http::ProgressFn on_progress;
    // The wrapper is made only for a real callback, so an empty one leaves the upload without
    // progress.
    if (progress) on_progress = [progress](matrix::http::Progress p) { progress(p.done); };
    std::optional<std::string> no_name;
    if (!encrypted) {
        auto mxc = co_await account->mx()->upload(std::move(bytes), std::move(mime), no_name, on_progress);
        if (!mxc) co_return fail(mxc.error().describe());
        co_return json{{"url", *mxc}};
    }
    // Encryption comes before the upload, so the server receives only the ciphertext.
    auto sealed = matrix::crypto::encrypt_attachment(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    std::string cipher(sealed.ciphertext.begin(), sealed.ciphertext.end());
    // The true type is not given to this upload. It stays in the "info" that upload_file builds,
    // which travels inside the message.
    std::string octets = "application/octet-stream";
    auto mxc = co_await account->mx()->upload(std::move(cipher), std::move(octets), no_name, on_progress);
    if (!mxc) co_return fail(mxc.error().describe());
    // The address exists only after the upload, so it is added to the encryption's description of
    // the file at the end.
    json file = sealed.file;
    file["url"] = *mxc;
    co_return json{{"file", std::move(file)}};
}

namespace {

// The job's room over the Matrix layer: the session's send queue, which encrypts where the room is and
// shows the echo in the room's timeline whenever that room is the open chat.
class QueueRoomSender final : public RoomSender {
public:
    QueueRoomSender(std::shared_ptr<MatrixAccount> account, std::shared_ptr<matrix::sync::SyncService> sync,
                    std::string room)
        : account_(std::move(account)), sync_(std::move(sync)), room_(std::move(room)) {}

    // Also serves as the check that the room can be used: it fails when there is no sync service
    // or the account is not joined to the room.
    asio::awaitable<Result<bool, std::string>> encrypted() override {
        if (!sync_) co_return fail(std::string("сессия ещё не готова"));
        auto info = sync_->rooms().get(room_);
        if (!info || info->membership != matrix::room::Membership::join)
            co_return fail("чата " + room_ + " нет среди своих");
        auto known = co_await sync_->is_encrypted(room_);
        if (!known) co_return fail(known.error().describe());
        co_return *known;
    }

    asio::awaitable<Result<json, std::string>> upload(std::string bytes, std::string mime, bool encrypted,
                                                      UploadProgress progress) override {
        co_return co_await upload_media(account_, std::move(bytes), std::move(mime), encrypted, std::move(progress));
    }

    asio::awaitable<Status> send_message(json content) override {
        auto queue = queue_of();
        if (!queue) co_return fail(queue.error());
        // Success means that the message was accepted into the queue, not that it has been
        // delivered.
        auto queued = (*queue)->send(room_, "m.room.message", std::move(content));
        if (!queued) co_return fail(queued.error().message);
        co_return Status{};
    }

    asio::awaitable<Status> send_attachment(OutgoingFile file, std::string text,
                                            std::optional<std::string> html) override {
        // Asked first, so a room that is gone fails here as it does for a gallery.
        if (auto known = co_await encrypted(); !known) co_return fail(known.error());
        auto queue = queue_of();
        if (!queue) co_return fail(queue.error());
        // Named as the file sent: a compressed photo is a WebP copy whatever the original's name said (`name`
        // stays the original's, for refusals and errors).
        matrix::send_queue::Attachment attachment{file.path, file.mime, file.width, file.height,
                                                  file.path.filename().string()};
        auto queued = (*queue)->send_attachments(room_, {attachment}, {std::move(text), std::move(html)});
        if (!queued) co_return fail(queued.error().message);
        co_return Status{};
    }

private:
    // The queue is fetched anew for each send instead of being kept in the object, and its absence
    // becomes an error the caller can return.
    Result<std::shared_ptr<matrix::send_queue::SendQueue>, std::string> queue_of() const {
        auto queue = account_->sending().queue;
        if (!queue) return fail(std::string("сессия ещё не готова"));
        return queue;
    }

    std::shared_ptr<MatrixAccount> account_;
    std::shared_ptr<matrix::sync::SyncService> sync_;
    std::string room_;
};

}  // namespace

// Binds send_files_with to the running core. Both callables capture the core as a shared pointer,
// which keeps it alive through their suspensions.
asio::awaitable<Result<SendReport, std::string>> send_files(std::shared_ptr<Core> core, std::optional<std::string> room,
                                                            std::vector<OutgoingFile> files, bool unchanged,
                                                            std::string text, std::optional<std::string> html,
                                                            StageReport report) {
    SendFilesDeps deps;
    deps.scan = [core](std::string bytes) -> asio::awaitable<scan::ScanVerdict> {
        // The token is asked for at each scan, so a long list of files does not depend on one read
        // at the start. Without a token the scan gives unknown.
        auto token = co_await core->access_token();
        std::optional<std::string> held;
        if (token) held = std::move(*token);
        co_return co_await scan::scan_bytes(std::move(bytes), std::move(held));
    };
    deps.room = [core, room]() -> asio::awaitable<std::unique_ptr<RoomSender>> {
        if (!room) co_return nullptr;
        auto client = co_await core->client();
        std::shared_ptr<MatrixAccount> account;
        // The client must be a Matrix account. A different kind gives a null pointer, which ends
        // in the same "no chat" error as a missing room.
        if (client) account = std::dynamic_pointer_cast<MatrixAccount>(*client);
        if (!account) co_return nullptr;
        co_return std::make_unique<QueueRoomSender>(account, co_await core->sync_service(), *room);
    };
    co_return co_await send_files_with(std::move(deps), std::move(files), unchanged, std::move(text),
                                       std::move(html), std::move(report));
}

}  // namespace drelt::core::chat
