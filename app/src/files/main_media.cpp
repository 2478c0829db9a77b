// The media command bodies: each takes what the core offers for the signed-in session and hands the
// page a data URL, an opened file or a send report.
#include "files/main_media.hpp"

#include "drelt/core/media/media_commands.hpp"
#include "drelt/core/media/media_library.hpp"
#include "drelt/core/media/media_send.hpp"
#include "drelt/core/state/core.hpp"
#include "base/app.hpp"
#include "files/main_open.hpp"
#include "files/main_send.hpp"
#include "files/media_win.hpp"
#include "panel/call.hpp"

namespace drelt::app::main {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

// Created on first use and shared by the whole process. It has two threads, so a third job waits
// until one of them is free.
asio::thread_pool& picture_pool() {
    static asio::thread_pool pool(2);
    return pool;
}

namespace {

// Turns a core result into an answer: the text as a JSON string, or the error as a failure.
Answer text_answer(const Result<std::string, std::string>& r) {
    if (!r) return fail(r.error());
    return reply(json(*r));
}

// The core's sending, bound to the job's room.
SendFiles core_send_files(std::shared_ptr<core::Core> core, std::optional<std::string> room) {
    // The lambda holds a strong reference to the core, so the core lives at least as long as this
    // function object. Since the body is a coroutine that reads its captures, the function object
    // must outlive the running send.
    return [core, room](std::vector<media_win::PreparedFile> files, bool unchanged, std::string text,
                  std::optional<std::string> html,
                  OutboxReporter report) -> asio::awaitable<Result<SendReport, std::string>> {
        std::vector<core::chat::OutgoingFile> out;
        // Each prepared file is moved field by field into the core's own type; the vector passed
        // in is spent afterwards.
        for (auto& f : files) out.push_back({std::move(f.path), std::move(f.mime), f.width, f.height, std::move(f.name)});
        core::chat::StageReport stage = std::move(report);
        auto sent = co_await core::chat::send_files(core, room, std::move(out), unchanged, std::move(text),
                                                    std::move(html), std::move(stage));
        if (!sent) co_return fail(sent.error());
        co_return SendReport{sent->sent, sent->total, std::move(sent->blocked)};
    };
}

// Reads the arguments that photos and documents share. "raw" is asked for only with photos; for
// documents the field keeps its initial value. "html" is optional and stays empty when the page
// leaves it out.
SendArgs call_send_args(Call& call, bool photos) {
    SendArgs args;
    args.paths = std::move(call.arg<std::vector<std::string>>("paths"));
    if (photos) args.raw = call.arg<bool>("raw");
    args.text = std::move(call.arg<std::string>("text"));
    if (auto* html = call.maybe<std::string>("html")) args.html = std::move(*html);
    args.job = std::move(call.arg<std::string>("job"));
    return args;
}

// The common body of both send commands; the flag picks the extra argument and the preparing
// function.
asio::awaitable<Answer> send_cmd(Call& call, bool photos) {
    // First, in the order of the chat commands: the room is fixed before anything is prepared or checked.
    std::optional<std::string> named;
    if (auto* room = call.maybe<std::string>("room")) named = std::move(*room);
    // This await may take a while, and the user can switch chats during it or during the
    // preparation. The resolved room is therefore bound into send_files below and not looked up
    // again at sending time.
    std::optional<std::string> room = co_await core::chat::job_room(call.ctx.core, std::move(named));
    SendDeps deps;
    deps.blocking = picture_pool().get_executor();
    deps.send_files = core_send_files(call.ctx.core, std::move(room));
    deps.emit = core_emit(call.ctx.core);
    SendArgs args = call_send_args(call, photos);
    // A placeholder failure, needed only to have a value to assign to; both branches below
    // overwrite it.
    Result<SendReport, std::string> report = fail(std::string());
    if (photos)
        report = co_await send_photos(std::move(args), deps);
    else
        report = co_await send_docs(std::move(args), deps);
    if (!report) co_return fail(report.error());
    co_return reply(to_json(*report));
}

}  // namespace

// Holds the core weakly, so a callback kept by a long job does not prolong the core's life. Once
// the core is gone, events are dropped silently.
Emit core_emit(const std::shared_ptr<core::Core>& core) {
    std::weak_ptr<core::Core> weak = core;
    return [weak](const std::string& name, const nlohmann::ordered_json& payload) {
        if (auto c = weak.lock()) c->emit(name, payload);
    };
}

// Unlike core_emit this keeps the core alive. The media context and the origin are looked up anew
// at each download, not when the function is made.
DownloadFn core_download(std::shared_ptr<core::Core> core) {
    return [core](const json& src, const fs::path& into, ProgressFn progress) -> asio::awaitable<Status> {
        core::lib::MediaUse use = co_await core::lib::media_use(core);
        core::lib::MediaOrigin origin = co_await core::lib::media_origin(core, src);
        // The source and the path come in as references and are copied only here, after two
        // awaits, so the caller must keep both alive while the download runs. open_file does so by
        // holding them in its own frame.
        json source = src;
        fs::path target = into;
        co_return co_await core::lib::download_file_to(use.ctx, std::move(source), origin, std::move(target),
                                                       std::move(progress));
    };
}

// Answers with a data URL of the picture. The core gets the reducing function and the picture
// pool's executor along with the source.
asio::awaitable<Answer> chat_photo_cmd(Call& call) {
    auto core = call.ctx.core;
    json src = call.arg<json>("src");
    core::lib::MediaUse use = co_await core::lib::media_use(core);
    // The origin must be taken before the source is moved into chat_photo below; afterwards src no
    // longer holds the description.
    core::lib::MediaOrigin origin = co_await core::lib::media_origin(core, src);
    core::lib::ReducePicture reduce = [](std::span<const std::uint8_t> bytes) { return media_win::picture_webp(bytes); };
    auto url = co_await core::lib::chat_photo(use.ctx, std::move(src), std::move(reduce),
                                              picture_pool().get_executor(), origin);
    co_return text_answer(url);
}

// Needs no origin, unlike chat_photo_cmd and voice_file_cmd: the source and the media context are
// enough for this call.
asio::awaitable<Answer> circle_file_cmd(Call& call) {
    core::lib::MediaUse use = co_await core::lib::media_use(call.ctx.core);
    json src = std::move(call.arg<json>("src"));
    auto url = co_await core::lib::circle_file(use.ctx, std::move(src));
    co_return text_answer(url);
}

asio::awaitable<Answer> article_image_cmd(Call& call) {
    core::lib::MediaUse use = co_await core::lib::media_use(call.ctx.core);
    json file = std::move(call.arg<json>("file"));
    auto url = co_await core::lib::article_image(use.ctx, std::move(file));
    co_return text_answer(url);
}

// The core returns plain bytes here, so the data URL is built in this command, and only after the
// error check, because a failed result has no bytes to read.
asio::awaitable<Answer> voice_file_cmd(Call& call) {
    auto core = call.ctx.core;
    json src = call.arg<json>("src");
    core::lib::MediaUse use = co_await core::lib::media_use(core);
    core::lib::MediaOrigin origin = co_await core::lib::media_origin(core, src);
    auto bytes = co_await core::lib::fetch_voice(use.ctx, std::move(src), origin);
    if (!bytes) co_return fail(bytes.error());
    co_return reply(json(core::lib::audio_data_url(std::string_view(*bytes))));
}

asio::awaitable<Answer> avatar_cmd(Call& call) {
    // Kept in a local on purpose: avatar_data_url receives a bare pointer from it, and the frame
    // holds the owner until the await is over.
    core::lib::MediaUse use = co_await core::lib::media_use(call.ctx.core);
    std::string mxc = call.arg<std::string>("mxc");
    auto url = co_await core::lib::avatar_data_url(use.library.get(), std::move(mxc));
    co_return text_answer(url);
}

// Has three outcomes: an error fails the command, a success without a picture answers null, and a
// success with one answers its text. The page can thus tell "no picture" from "could not be
// fetched".
asio::awaitable<Answer> face_cmd(Call& call) {
    std::string user = call.arg<std::string>("user");
    auto url = co_await core::lib::face(call.ctx.core, std::move(user));
    // The outer result must be checked before the optional inside it.
    if (!url) co_return fail(url.error());
    if (!*url) co_return null_reply();
    co_return reply(json(**url));
}

asio::awaitable<Answer> open_file_cmd(Call& call) {
    auto core = call.ctx.core;
    OpenFileArgs args;
    args.src = call.arg<json>("src");
    args.name = call.arg<std::string>("name");
    args.key = call.arg<std::string>("key");
    if (auto* size = call.maybe<std::uint64_t>("size")) args.size = *size;

    // Only the event, download and panel functions are set here; the cache folder, the clock and
    // the opener stay as OpenFileDeps initialises them.
    OpenFileDeps deps;
    deps.emit = core_emit(core);
    deps.download = core_download(core);
    // The panel belongs to the main thread while this coroutine runs elsewhere, so hiding goes
    // through App::on_main. Without an app the function stays empty, and open_file checks for that
    // before calling.
    if (App* app = call.ctx.app) deps.hide_panel = [app] { App::on_main([app] { call::on_panel_hidden(*app); }); };
    Status opened = co_await open_file(std::move(args), deps);
    if (!opened) co_return fail(opened.error());
    co_return null_reply();
}

// Takes the path that also reads "raw" and prepares the files with send_photos.
asio::awaitable<Answer> send_photos_cmd(Call& call) {
    co_return co_await send_cmd(call, true);
}

asio::awaitable<Answer> send_docs_cmd(Call& call) {
    co_return co_await send_cmd(call, false);
}

// Which addresses are accepted is decided in link_target, which open_link calls before anything is
// started.
Answer open_link_cmd(Call& call) {
    Status opened = open_link(call.arg<std::string>("url"));
    if (!opened) return fail(opened.error());
    return null_reply();
}

}  // namespace drelt::app::main
