// Starting the call window and talking to it by lines.
#include "panel/call_host.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "drelt/core/base/config.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/calls/call.hpp"
#include "drelt/core/groups/group.hpp"
#include "drelt/core/groups/group_state.hpp"
#include "drelt/platform/escape.hpp"
#include "panel/call.hpp"

// POSIX leaves this declaration to the program; posix_spawn gets it below so the child inherits
// the environment.
extern char** environ;

namespace drelt::app::call {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::journal::write;

namespace {

// Guards hooks_value. Readers get a copy, so the lock is not held while a hook runs.
std::mutex hooks_m;
HostHooks hooks_value;

// The sender kept here counts as one of the queue's senders, so the writer thread goes on waiting
// for lines as long as this state exists.
struct CallWindowState {
    LineSender sender;
    std::string room;
};
// The call-window lock and what it guards.
std::mutex window_m;
// Holds a value from the moment the window has been spawned and registered until the reader thread
// has reaped it; this is what decides whether a call is live.
std::optional<CallWindowState> window_state;
// Covers the stretch of open_call_window before window_state is set. That stretch contains a
// co_await, across which the mutex must not be held.
std::atomic<bool> starting{false};

}  // namespace

void set_host_hooks(HostHooks hooks) {
    std::lock_guard g(hooks_m);
    hooks_value = std::move(hooks);
}

HostHooks host_hooks() {
    std::lock_guard g(hooks_m);
    return hooks_value;
}

std::atomic<bool>& minimised_call_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

// --- finding the program ----------------------------------------------------------------------------

Result<fs::path, std::string> program_folder() {
    std::error_code ec;
    // On Linux this link names the executable itself, whatever the working directory or argv[0]
    // is.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    if (!self.has_parent_path()) return fail(std::string("нет папки приложения"));
    return self.parent_path();
}

// File system errors while probing count as "not there", so the caller sees one message for every
// way the installation can be incomplete.
Result<CallProgram, std::string> find_call_window(const fs::path& dir) {
    std::error_code ec;
    CallProgram found;
    found.program = dir / "drelt-call";
    // For a program in /opt/app/bin this tries /opt/app/bin/call and then /opt/app/call; the first
    // match wins.
    for (const char* candidate : {"call", "../call"}) {
        const fs::path root = dir / candidate;
        if (fs::is_regular_file(root / "element-call" / "index.html", ec)) {
            found.root = root;
            break;
        }
    }
    if (!fs::is_regular_file(found.program, ec) || found.root.empty()) {
        write(true, "окна звонка или страницы Element Call нет рядом с приложением — call/build.sh");
        return fail(std::string(not_installed));
    }
    return found;
}

// --- the icon ---------------------------------------------------------------------------------------

namespace {

// PNG stores its integers with the highest byte first: 256 goes out as 00 00 01 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The length counts the data alone, while the checksum covers the type and the data, which is why
// both are joined in body first. An empty chunk such as IEND has length 0 and still carries a
// checksum.
void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A green disc with a white ring, drawn once; the same bytes on every run.
std::string make_icon() {
    constexpr int size = 256;
    std::string raw;
    // One filter byte and 1024 pixel bytes for each of 256 rows, 262400 bytes in all.
    raw.reserve(static_cast<std::size_t>(size) * (size * 4 + 1));
    for (int y = 0; y < size; ++y) {
        // Each PNG row begins with its filter type; 0 means the bytes follow unfiltered.
        raw += '\0';
        for (int x = 0; x < size; ++x) {
            // Measured from the pixel's middle, which makes the picture symmetrical: x runs from
            // -127.5 to 127.5 around the centre.
            const double dx = x + 0.5 - size / 2.0, dy = y + 0.5 - size / 2.0;
            const double r = std::sqrt(dx * dx + dy * dy);
            // A one-pixel soft edge: opaque up to a radius of 119, clear from 120 on. A radius of
            // 119.25 gives 0.75 and so an alpha byte of 191.
            const double alpha = std::clamp(120.0 - r, 0.0, 1.0);
            const bool ring = r > 70 && r < 86;
            raw += static_cast<char>(ring ? 0xFF : 0x3F);
            raw += static_cast<char>(ring ? 0xFF : 0xB9);
            raw += static_cast<char>(ring ? 0xFF : 0x50);
            raw += static_cast<char>(static_cast<int>(std::lround(alpha * 255)));
        }
    }
    // compressBound gives the largest possible result; compress2 then overwrites packed_size with
    // the real length, and the buffer is cut to that.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 9);
    packed.resize(packed_size);
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    put_u32(header, size);
    put_u32(header, size);
    // The length is given because the text holds zero bytes; without it the string would stop
    // after the second byte.
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", "");
    return png;
}

// The whole file is taken as raw bytes, so that the comparison with the icon is exact.
bool read_file(const fs::path& file, std::string& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return !in.bad();
}

bool write_file(const fs::path& file, const std::string& bytes, std::string& cause) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings out errors of buffered writes, such as a full disk, while they can
    // still be reported; the destructor would swallow them.
    if (out) out.flush();
    if (!out) {
        cause = file.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

const std::string& call_icon_png() {
    // Drawn on the first call; the language makes concurrent first calls wait for that one
    // drawing.
    static const std::string icon = make_icon();
    return icon;
}

bool write_icon_if_changed(const fs::path& file, std::string& cause) {
    std::string held;
    // A file that is missing, unreadable or different is written again; an equal one keeps its
    // modification time.
    if (read_file(file, held) && held == call_icon_png()) return true;
    return write_file(file, call_icon_png(), cause);
}

// Every option and value is an argument of its own and no shell takes part, so a title with spaces
// or quotes needs no escaping.
std::vector<std::string> call_window_arguments(const std::string& url, const std::string& widget,
                                               const fs::path& root, const std::string& config, const fs::path& ca,
                                               const std::string& hosts, const std::string& title,
                                               const fs::path& icon) {
    return {"--url",   url,   "--widget", widget, "--root",  root.string(), "--config", config,
            "--ca",    ca.string(), "--hosts", hosts, "--title", title, "--icon", icon.string()};
}

// A child killed by SIGKILL, signal 9, gives 137, as a shell would report it. The -1 is for a
// status that is neither an exit nor a death by signal.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// --- the running window -----------------------------------------------------------------------------

namespace {

// Plain numbers without a destructor. After a successful start the writer thread closes in, and
// the reader thread closes out and reaps pid.
struct Child {
    pid_t pid = -1;
    int in = -1;   // its standard input, our end
    int out = -1;  // its standard output, our end
};

// The child with piped standard input and output and standard error on the null device.
Result<Child, std::string> spawn_window(const fs::path& program, const std::vector<std::string>& args) {
    int in[2], out[2];
    // Close-on-exec keeps our pipe ends out of the child. If it inherited the writing end of its
    // own input, it would never see that input end. The copies made by dup2 below do not carry the
    // flag, so descriptors 0 and 1 survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0) return fail(std::string(std::strerror(errno)));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        // Saved first, since the closes below may change errno.
        const int e = errno;
        ::close(in[0]), ::close(in[1]);
        return fail(std::string(std::strerror(e)));
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, in[0], 0);
    posix_spawn_file_actions_adddup2(&files, out[1], 1);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    // The child starts with no signal blocked and the default SIGPIPE, whichever thread starts it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A blocked mask and an ignored signal both pass through exec, so the mask is emptied and
    // SIGPIPE reset explicitly; the flags below are what makes the two settings count.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once the vector is complete: a later insertion could move the
    // strings and leave argv dangling. The null at the end is required by exec.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &files, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    // posix_spawn returns the error number instead of setting errno. The child's ends are closed
    // by now in either case, so only ours are left to close.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return fail(std::string(std::strerror(rc)));
    }
    return Child{pid, in[1], out[0]};
}

}  // namespace

// Blocks until the other side closes its output. A read error other than an interruption ends the
// loop just as the end of output does, and a last line without a newline is still handed on.
void read_window_lines(int fd, const std::function<void(OutputLine)>& take) {
    LineSplitter splitter;
    std::array<char, 8192> buffer;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A read may end anywhere, even inside a UTF-8 character; the splitter keeps the
        // incomplete line until the rest arrives.
        for (auto& line : splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            take(read_output_line(std::move(line)));
    }
    if (auto last = splitter.finish()) take(read_output_line(std::move(*last)));
}

namespace {

// A pipe may accept only part of the data, so the rest is offered again until nothing is left.
// False means that the reading end is gone or the write failed, possibly after part of a line.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// A window that has gone ends this thread with EPIPE, never the program with SIGPIPE: the signal is
// blocked here, and one a failed write left pending is taken.
void call_window_writer(std::shared_ptr<LineQueue> queue, int fd) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // The mask belongs to this thread alone; other threads keep their own treatment of SIGPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    while (auto line = queue->pop()) {
        if (!write_all(fd, line->data(), line->size()) || !write_all(fd, "\n", 1)) {
            // A zero timeout makes sigtimedwait a poll: it takes what is pending and returns at
            // once when nothing is.
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
            }
            break;
        }
    }
    // Stopping first makes later sends return false instead of piling up lines nobody reads.
    // Closing the descriptor then shows the window the end of its input.
    queue->stop();
    ::close(fd);
}

// Ends when the driver has no more messages or the queue refuses a line. The sender is held by
// value, so a running forwarder keeps the queue open and has to be aborted when the window goes.
asio::awaitable<void> call_window_forwarder(LineSender sender, std::shared_ptr<matrix::widget::DriverHandle> handle,
                                            std::shared_ptr<core::call::ServerMembers> members) {
    for (;;) {
        auto text = co_await handle->recv();
        if (!text) break;
        // Records are replaced first and line breaks removed last, because the outcome must fit on
        // a single "T" line.
        auto line = page_line_text(replace_member_records(*members, *text));
        if (!line) {
            write(false, "страница звонка: сообщение движка с переводом строки не разобралось — не отправлено");
            continue;
        }
        if (!sender.send("T " + *line)) break;
    }
}

// The task runs on the strand that abort posts to, so a cancellation cannot run at the same time
// as a step of the coroutine.
ForwarderTask::ForwarderTask(const asio::any_io_executor& ex, LineSender sender,
                             std::shared_ptr<matrix::widget::DriverHandle> handle,
                             std::shared_ptr<core::call::ServerMembers> members)
    : strand_(asio::make_strand(ex)), signal_(std::make_shared<asio::cancellation_signal>()) {
    // The signal lives until the task has ended: its slot is cleared as the task completes.
    asio::co_spawn(strand_, call_window_forwarder(std::move(sender), std::move(handle), std::move(members)),
                   asio::bind_cancellation_slot(signal_->slot(), [signal = signal_](std::exception_ptr e) {
                       if (e) platform::report_escaped(e);
                   }));
}

void ForwarderTask::abort() {
    // The posted function shares ownership of the signal, so it may run after this object is gone.
    // If the task has already ended, the emit finds no handler and does nothing.
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

namespace {

// Everything the reader thread needs, moved into it, so that it relies on nothing from the
// coroutine that started it.
struct ReaderJob {
    Child child;
    core::call::CallLaunch launch;
    std::shared_ptr<ForwarderTask> forwarder;
    HostHooks hooks;
    std::string room;
};

// Follows the window to its death and then takes the call apart. The order matters: the forwarder
// and the stored state give up their senders, which lets the writer thread end, and the page is
// told only after the state is cleared.
void call_window_reader(ReaderJob job) {
    auto handle = job.launch.driver;
    read_window_lines(job.child.out, [&](OutputLine out) {
        if (out.kind == OutputLine::Kind::widget) {
            if (handle) handle->send(std::move(out.text));
        } else if (out.kind == OutputLine::Kind::journal) {
            write(false, "окно звонка: " + out.text);
        }
    });
    ::close(job.child.out);
    int status = 0;
    // The end of the output does not prove that the process has exited, so this waits for it, and
    // also keeps it from staying a zombie. An interrupted wait is repeated.
    pid_t waited;
    do waited = ::waitpid(job.child.pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    const bool wait_failed = waited != job.child.pid;
    // When the wait fails there is no status to decode; 0 is only a filler, and wait_failed is
    // tested beside it below.
    const int code = wait_failed ? 0 : exit_code_of(status);

    job.forwarder->abort();
    handle.reset();
    job.launch = {};
    {
        std::lock_guard g(window_m);
        // Cleared before the event goes out, so a page that asks call_live on hearing it gets no
        // room, and a new call can be opened.
        window_state.reset();
    }
    minimised_call_flag().store(false);
    if (wait_failed || code == 0)
        write(false, "звонок окончен");
    else
        write(true, "окно звонка вышло с кодом " + std::to_string(static_cast<std::int32_t>(code)));
    // Exit code 0 skips this step; any other code, a death by signal or a failed wait runs it. It
    // may block, which holds up only this detached thread and the event below.
    if ((wait_failed || code != 0) && job.hooks.core)
        core::call::clear_own_call_members_blocking(job.hooks.executor, job.hooks.core, job.room);
    if (job.hooks.emit) job.hooks.emit("call_state", R"({"room":null})");
}

// Falls back to a general word when the room is not in the current state.
std::string call_title(const core::Core& core, const std::string& room) {
    for (const auto& row : core.state().rooms)
        if (row.id == room) return row.name;
    return "Звонок";
}

}  // namespace

// --- starting ---------------------------------------------------------------------------------------

asio::awaitable<Result<void, std::string>> open_call_window(std::string room, bool video) {
    {
        // The lock ends with this block, before the first co_await: a coroutine may resume on
        // another thread, and a mutex must be unlocked by the thread that locked it.
        std::lock_guard g(window_m);
        if (window_state) {
            window_state->sender.send("A");
            write(false, "звонок уже идёт — окно звонка наверх");
            co_return Result<void, std::string>{};
        }
    }
    // A second request while the first is still starting reports success and does nothing, so two
    // quick clicks give one window.
    if (starting.exchange(true)) co_return Result<void, std::string>{};
    // Its destructor clears the flag on each way out below, early failures and exceptions
    // included. Without it one failed start would block all later ones.
    struct ClearStarting {
        ~ClearStarting() { starting.store(false); }
    } clear_starting;

    // A copy, so that hooks set anew during the wait below do not change this start halfway.
    const HostHooks hooks = host_hooks();
    if (!hooks.core) co_return fail(std::string(core::not_connected));
    fs::path dir = hooks.program_dir;
    if (dir.empty()) {
        auto own = program_folder();
        if (!own) co_return fail(std::move(own.error()));
        dir = std::move(*own);
    }
    // Looked up before start_call, so a missing installation fails before the call itself is
    // begun.
    auto found = find_call_window(dir);
    if (!found) co_return fail(std::move(found.error()));

    auto launch = co_await core::call::start_call(hooks.core, room, video);
    if (!launch) co_return fail(std::move(launch.error()));

    const fs::path folder = (hooks.data_dir.empty() ? core::lib::data_dir() : hooks.data_dir) / "call";
    {
        std::string cause;
        std::error_code ec;
        fs::create_directories(folder, ec);
        auto roots = core::lib::extra_roots();
        if (ec)
            cause = folder.string() + ": " + ec.message();
        else if (!roots)
            cause = roots.error();
        else
            write_file(folder / "ca.pem", call_ca_pem(*roots), cause);
        // Without the certificates the start is given up, whereas a failed icon below is only
        // written to the journal.
        if (!cause.empty()) {
            write(true, "центр для окна звонка не записался: " + cause);
            co_return fail(std::string(not_opened));
        }
    }
    const std::string title = call_title(*hooks.core, room);
    if (std::string cause; !write_icon_if_changed(folder / "icon.png", cause))
        write(true, "значок окна звонка не записался: " + cause);

    const std::string service = core::config::service_base();
    const auto args = call_window_arguments(launch->url, launch->widget, found->root,
                                            call_page_config(address_host(service)), folder / "ca.pem",
                                            service_hosts(service, core::config::homeserver()), title,
                                            folder / "icon.png");
    // The certificate file and the icon must be on disk by now, as their paths are on the command
    // line.
    auto child = spawn_window(found->program, args);
    if (!child) {
        write(true, "окно звонка не запустилось: " + child.error());
        co_return fail(std::string(not_opened));
    }
    write(false, "окно звонка открыто");

    auto [queue, sender] = make_line_queue();
    // Detached: it ends by itself once the queue has no senders left or a write fails, and it
    // closes the descriptor.
    std::thread(call_window_writer, queue, child->in).detach();
    auto forwarder = std::make_shared<ForwarderTask>(hooks.executor, sender, launch->driver, launch->members);
    {
        std::lock_guard g(window_m);
        // Stored before the reader thread is started. A window that exits at once would otherwise
        // be cleared first and registered afterwards, and the call would look live for good.
        window_state = CallWindowState{sender, room};
    }
    // Leaves the forwarder and window_state as the holders, so the queue's life no longer hangs on
    // this coroutine.
    sender = {};
    if (hooks.post_main) {
        // Docking asks GTK about the panel and so belongs on the main thread. If the step cannot
        // be posted, the call goes on without its column.
        if (!hooks.post_main([] { dock_call_window(); }))
            write(true, "колонка звонка не встала: главный поток не принял шаг");
    }
    // Sent before the reader starts, so the room is announced ahead of the null that ends it.
    if (hooks.emit) hooks.emit("call_state", nlohmann::json{{"room", room}}.dump());
    std::thread(call_window_reader, ReaderJob{*child, std::move(*launch), std::move(forwarder), hooks, room}).detach();
    co_return Result<void, std::string>{};
}

// The copy counts as a sender of its own and is used outside the lock. If the window goes
// meanwhile, send just returns false once the writer has stopped the queue.
std::optional<LineSender> call_window_sender() {
    std::lock_guard g(window_m);
    if (!window_state) return std::nullopt;
    return window_state->sender;
}

void send_call_window_command(char letter) {
    auto sender = call_window_sender();
    if (sender) sender->send(std::string(1, letter));
}

std::optional<std::string> live_call_room() {
    std::lock_guard g(window_m);
    if (!window_state) return std::nullopt;
    return window_state->room;
}

// --- commands ---------------------------------------------------------------------------------------

asio::awaitable<Result<bool, std::string>> can_start_call(std::shared_ptr<core::Core> core, std::string room_id) {
    auto c = co_await core::group::connect(*core);
    if (!c) co_return fail(std::move(c.error()));
    auto room = core::group::room_by_id(*c, room_id);
    if (!room) co_return fail(std::move(room.error()));
    const auto me = c->mx().user_id();
    if (!me) co_return fail(std::string("нет входа"));
    auto levels = co_await core::group::read_power_levels(*c, *room);
    // Unreadable power levels count as permission; only a missing connection, room or login is an
    // error.
    if (!levels) co_return true;
    // The user's level must reach the one set for the call notification event; equal is enough.
    co_return core::group::user_level(*levels, me->str()) >=
        core::group::event_level(levels->content, core::call::notification_type, false);
}

asio::awaitable<Answer> call_start(Call& call) {
    auto opened = co_await open_call_window(call.arg<std::string>("room"), call.arg<bool>("video"));
    if (!opened) co_return fail(std::move(opened.error()));
    co_return null_reply();
}

asio::awaitable<Answer> call_can(Call& call) {
    auto may = co_await can_start_call(call.ctx.core, call.arg<std::string>("room"));
    if (!may) co_return fail(std::move(may.error()));
    co_return reply(nlohmann::json(*may));
}

// A null reply means that no call is running.
Answer call_live(Call&) {
    auto room = live_call_room();
    return room ? reply(nlohmann::json(*room)) : null_reply();
}

}  // namespace drelt::app::call
