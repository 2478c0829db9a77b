// Matching, decoding by key and the sync/async split of every command the page invokes.
#include "commands/dispatcher.hpp"

#include <array>
#include <cstring>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <limits>

#include "base/panic.hpp"

#include "drelt/platform/escape.hpp"

namespace drelt::app {

using nlohmann::json;

void wipe_text(std::string& text) {
    // The whole buffer: a short text lives inside the string object, and a move leaves it there.
    explicit_bzero(text.data(), text.capacity());
    // explicit_bzero is not optimized away as a plain memset before a discard could be; clearing
    // afterwards leaves an empty text rather than a run of zero bytes.
    text.clear();
}

namespace {

// Does nothing when the arguments are no object, the key is absent or its value is not a string,
// so it can run at whatever stage decoding stopped.
void wipe_json_text(json& args, std::string_view key) {
    if (!args.is_object()) return;
    auto it = args.find(std::string(key));
    if (it != args.end() && it->is_string()) wipe_text(it->get_ref<std::string&>());
}

void wipe_secrets(const CommandEntry& entry, Invocation& inv,
                  std::vector<std::pair<std::string_view, ArgValue>>& args) {
    // A secret can sit in two places, the JSON arguments and the decoded list. Both are searched,
    // because a call refused halfway has some keys decoded and others still only in the JSON.
    for (const auto& p : entry.params) {
        if (p.type != ArgType::secret) continue;
        wipe_json_text(inv.args, p.key);
        for (auto& [key, value] : args)
            if (key == p.key)
                if (auto* s = std::get_if<std::string>(&value)) wipe_text(*s);
    }
}

}  // namespace

void wipe_secrets(const CommandEntry& entry, Call& call) {
    wipe_secrets(entry, call.inv, call.args);
}

Reply reply(const json& value) {
    // The replace handler turns ill-formed UTF-8 into U+FFFD; with the default handler dump would
    // throw on such text and the answer would be lost.
    return {value.dump(-1, ' ', false, json::error_handler_t::replace)};
}

Reply reply(const nlohmann::ordered_json& value) {
    return {value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

void Responder::resolve(std::string text) {
    if (!fn_) return;
    // The function is taken out and the member emptied before the call, so a second answer, even
    // one made from inside the function, finds nothing to run. The explicit null is needed because
    // a moved-from std::function has an unspecified state.
    auto fn = std::move(fn_);
    fn_ = nullptr;
    fn(true, std::move(text));
}

void Responder::reject(std::string_view text) {
    if (!fn_) return;
    auto fn = std::move(fn_);
    fn_ = nullptr;
    // The error travels as a JSON string, so quotes and line breaks in it are escaped: the text
    // a"b is sent as "a\"b".
    fn(false, json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace));
}

void Responder::before_answer(std::function<void()> hook) {
    if (!fn_) return;
    // Wraps the current function, so the hook runs for a rejection as well as for a resolve, and
    // at most once, since either of them uses the function up. Hooks added later run earlier.
    fn_ = [inner = std::move(fn_), hook = std::move(hook)](bool ok, std::string text) {
        hook();
        inner(ok, std::move(text));
    };
}

void Responder::answer(const Answer& answer) {
    if (answer.ok())
        resolve(answer.value().json);
    else
        reject(answer.error());
}

// Answers a reference into the list, so a body can change the argument or move it out instead of
// copying it.
ArgValue& Call::find(std::string_view key) {
    for (auto& [k, v] : args)
        if (k == key) return v;
    // A body asking for a key its row does not have is a fault of the table itself.
    std::terminate();
}

std::string unknown_command_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

std::string pending_text(std::string_view name) {
    return "Команда «" + std::string(name) + "» ещё не подключена в этой сборке.";
}

namespace {

// The found side of a mismatch. Strings are named by type only: arguments carry passwords and keys, and
// these texts reach the journal.
std::string found_text(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case json::value_t::string:
            return "string";
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "binary";
    }
}

// For a wrong JSON type: true where a text is wanted gives "invalid type: boolean `true`, expected
// a string".
std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + found_text(v) + ", expected " + std::string(expected);
}

// For the right type with a value out of range: 300 for a byte gives "invalid value: integer
// `300`, expected u8".
std::string invalid_value(const json& v, std::string_view expected) {
    return "invalid value: " + found_text(v) + ", expected " + std::string(expected);
}

using Read = Result<ArgValue, std::string>;

Result<std::string, std::string> read_text(const json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<bool, std::string> read_bool(const json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Result<double, std::string> read_number(const json& v) {
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    return v.get<double>();
}

// A JSON integer within [lo, hi]; a number with a fraction is refused even when it is whole.
template <typename T>
Result<T, std::string> read_whole(const json& v, std::string_view name) {
    // Must be asked before is_number_integer, which is true for unsigned values too. A u64 such as
    // 9223372036854775808 would not survive being read as a signed 64-bit number, while here it is
    // compared and kept as unsigned.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return fail(invalid_value(v, name));
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        // Values stored as signed come here, which for parsed JSON means negative ones. For an
        // unsigned target the sign is tested before the cast, as -1 would otherwise turn into a
        // huge positive number.
        const auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0) return fail(invalid_value(v, name));
            if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
                return fail(invalid_value(v, name));
        } else {
            if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
                return fail(invalid_value(v, name));
        }
        return static_cast<T>(i);
    }
    return fail(invalid_type(v, name));
}

Result<std::vector<std::string>, std::string> read_texts(const json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence of strings"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        // One wrong element refuses the whole list, so a body does not get a shortened one; an
        // empty array is fine and gives an empty list.
        if (!e.is_string()) return fail(invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

Result<std::vector<InputRect>, std::string> read_rects(const json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence of rectangles"));
    std::vector<InputRect> out;
    for (const auto& r : v) {
        if (!r.is_array()) return fail(invalid_type(r, "a rectangle [x, y, width, height]"));
        // The length is checked before the elements are read by index: [0, 0, 100] is refused with
        // "invalid length 3, expected 4 numbers".
        if (r.size() != 4) return fail("invalid length " + std::to_string(r.size()) + ", expected 4 numbers");
        std::array<std::int32_t, 4> n{};
        for (std::size_t i = 0; i < 4; ++i) {
            auto x = read_whole<std::int32_t>(r[i], "i32");
            if (!x) return fail(x.error());
            n[i] = *x;
        }
        out.push_back({n[0], n[1], n[2], n[3]});
    }
    return out;
}

// A required member of a record, or the reader's text naming it.
const json* field(const json& object, const char* key, std::string& error) {
    // The pointer leads into the object and is good only while that object lives unchanged. A
    // member that is present but null counts as found and is left for the type reader to judge.
    auto it = object.find(key);
    if (it == object.end()) {
        error = std::string("missing field `") + key + "`";
        return nullptr;
    }
    return &*it;
}

template <typename T>
bool take(Result<T, std::string> r, T& out, const char* key, std::string& error) {
    // Adds the member's name to the reader's text, as in "invalid type: null, expected a string at
    // field `name`". On failure the output keeps its former value.
    if (!r) {
        error = r.error() + " at field `" + key + "`";
        return false;
    }
    out = std::move(r).value();
    return true;
}

Result<std::vector<DownloadItem>, std::string> read_download_items(const json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence of download items"));
    std::vector<DownloadItem> out;
    for (const auto& e : v) {
        if (!e.is_object()) return fail(invalid_type(e, "a download item"));
        DownloadItem item;
        std::string error;
        const json* src = field(e, "src", error);
        if (!src) return fail(error);
        // Taken as it is, whatever its JSON type; only its presence is required here.
        item.src = *src;
        const json* name = field(e, "name", error);
        // Both halves of the condition fill the error, field for a missing member and take for a
        // bad one, so one return serves both.
        if (!name || !take(read_text(*name), item.name, "name", error)) return fail(error);
        const json* photo = field(e, "photo", error);
        if (!photo || !take(read_bool(*photo), item.photo, "photo", error)) return fail(error);
        // For size and calls a null means the same as leaving the member out: size stays empty and
        // calls stays false.
        if (auto it = e.find("size"); it != e.end() && !it->is_null()) {
            std::uint64_t size = 0;
            if (!take(read_whole<std::uint64_t>(*it, "u64"), size, "size", error)) return fail(error);
            item.size = size;
        }
        if (auto it = e.find("calls"); it != e.end() && !it->is_null())
            if (!take(read_bool(*it), item.calls, "calls", error)) return fail(error);
        out.push_back(std::move(item));
    }
    return out;
}

Result<CityArg, std::string> read_city(const json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a city"));
    CityArg city;
    std::string error;
    const json* name = field(v, "name", error);
    if (!name || !take(read_text(*name), city.name, "name", error)) return fail(error);
    // The region may be left out and is then an empty text, but a null here is refused as not
    // being a string.
    if (auto it = v.find("region"); it != v.end())
        if (!take(read_text(*it), city.region, "region", error)) return fail(error);
    const json* lat = field(v, "lat", error);
    if (!lat || !take(read_number(*lat), city.lat, "lat", error)) return fail(error);
    const json* lon = field(v, "lon", error);
    if (!lon || !take(read_number(*lon), city.lon, "lon", error)) return fail(error);
    return city;
}

template <typename T>
Read wrap(Result<T, std::string> r) {
    if (!r) return fail(r.error());
    return ArgValue(std::move(r).value());
}

// The one place that says which types may be absent or null. An optional type added to the enum
// must be added here too, or a missing key is reported as an error and a null goes to its reader.
bool optional_type(ArgType t) {
    switch (t) {
        case ArgType::opt_text:
        case ArgType::opt_boolean:
        case ArgType::opt_uint64:
        case ArgType::opt_texts:
        case ArgType::opt_json:
        case ArgType::opt_object:
        case ArgType::opt_rects:
            return true;
        default:
            return false;
    }
}

// Takes the value by mutable reference because some cases consume it: a secret is wiped in place
// and JSON arguments are moved out. Each key can therefore be decoded only once per invocation.
Read read_value(ArgType type, json& v) {
    switch (type) {
        case ArgType::text:
        case ArgType::opt_text:
            return wrap(read_text(v));
        case ArgType::secret: {
            auto r = read_text(v);
            // The reader has copied the text by now, so the source can go; a value that was not a
            // string has no text to wipe and goes on as an error.
            if (r) wipe_text(v.get_ref<std::string&>());  // one copy of it is enough
            return wrap(std::move(r));
        }
        case ArgType::boolean:
        case ArgType::opt_boolean:
            return wrap(read_bool(v));
        case ArgType::number:
            return wrap(read_number(v));
        case ArgType::byte:
            return wrap(read_whole<std::uint8_t>(v, "u8"));
        case ArgType::int32:
            return wrap(read_whole<std::int32_t>(v, "i32"));
        case ArgType::uint64:
        case ArgType::opt_uint64:
            return wrap(read_whole<std::uint64_t>(v, "u64"));
        case ArgType::texts:
        case ArgType::opt_texts:
            return wrap(read_texts(v));
        case ArgType::json:
        case ArgType::opt_json:
            return ArgValue(std::move(v));
        case ArgType::opt_object:
            // A map of texts: the query pairs of a request.
            if (!v.is_object()) return fail(invalid_type(v, "a map"));
            // Iterating an object visits its values: {"a": "b"} passes, {"a": 1} fails with
            // "invalid type: integer `1`, expected a string".
            for (const auto& item : v)
                if (!item.is_string()) return fail(invalid_type(item, "a string"));
            return ArgValue(std::move(v));
        case ArgType::opt_rects:
            return wrap(read_rects(v));
        case ArgType::download_items:
            return wrap(read_download_items(v));
        case ArgType::draft_blocks:
            // Only the outer array is checked; the elements reach the body as raw JSON.
            if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
            return ArgValue(std::move(v));
        case ArgType::city:
            return wrap(read_city(v));
    }
    // Reached only by a value outside the enum. The switch has no default, which lets the compiler
    // warn about a type that was added without a case.
    return fail(std::string("unknown argument type"));
}

}  // namespace

Result<ArgValue, std::string> decode_arg(std::string_view command, const Param& param, Invocation& inv) {
    const std::string name(command);
    const std::string key(param.key);
    // A byte payload has no keys, so even an optional argument is refused here instead of being
    // taken as absent.
    if (inv.raw)
        return fail("command " + name + " expected a value for key " + key +
                    " but the IPC call used a bytes payload");
    json* value = nullptr;
    if (inv.args.is_object()) {
        auto it = inv.args.find(key);
        if (it != inv.args.end()) value = &*it;
    }
    const bool optional = optional_type(param.type);
    // Null equals absent for optional types only, and both become monostate, which maybe() reports
    // as nullptr. A required key holding null goes on to its reader, so it gets a type error,
    // except for plain JSON, which accepts null.
    if (!value || (optional && value->is_null())) {
        if (optional) return ArgValue{};
        return fail("command " + name + " missing required key " + key);
    }
    auto read = read_value(param.type, *value);
    if (!read) return fail("invalid args `" + key + "` for command `" + name + "`: " + read.error());
    return read;
}

// On success the invocation, with its responder, moves into the call; on failure it stays with the
// caller, who still needs the responder to reject.
Result<Call, std::string> decode_call(const CommandEntry& entry, const Context& ctx, Invocation& inv) {
    // Checked before anything is decoded, because Call::core() dereferences the pointer without a
    // test of its own. No argument is decoded yet, hence the empty list for the wipe.
    if ((entry.uses & uses_core) && !ctx.core) {
        std::vector<std::pair<std::string_view, ArgValue>> none;
        wipe_secrets(entry, inv, none);
        return fail("state not managed for field `core` on command `" + std::string(entry.name) +
                    "`: the core is not in the managed state");
    }
    Call call;
    call.name = entry.name;
    call.ctx = ctx;
    // Besides saving allocations, this keeps the list from growing midway: moving short strings to
    // a new buffer would leave their bytes in the freed one, out of reach of the wipe.
    call.args.reserve(entry.params.size());
    for (const auto& p : entry.params) {
        auto v = decode_arg(entry.name, p, inv);
        if (!v) {
            wipe_secrets(entry, inv, call.args);
            return fail(v.error());
        }
        call.args.emplace_back(p.key, std::move(v).value());
    }
    // Moved last, since the loop reads the arguments from it and the failure paths wipe them
    // there.
    call.inv = std::move(inv);
    return call;
}

const CommandEntry* find_command(std::string_view name) {
    // Names are 2 to 16 bytes long; a bucket per length keeps matching to names of the same length.
    static const auto buckets = [] {
        std::array<std::vector<const CommandEntry*>, 17> b;
        // The length is used as an index unchecked, so a table name longer than 16 bytes needs a
        // larger array. The buckets keep pointers to the rows, which must therefore stay in place
        // for the life of the program.
        for (const auto& e : command_table()) b[e.name.size()].push_back(&e);
        return b;
    }();
    // The name comes from the invocation and may have any length; 17 bytes or more cannot match
    // and must not index the array.
    if (name.size() >= buckets.size()) return nullptr;
    for (const CommandEntry* e : buckets[name.size()])
        if (e->name == name) return e;
    return nullptr;
}

namespace {

// Call it only from inside a catch block: it rethrows the current exception to learn its type, and
// a bare throw with none active ends the program.
std::string exception_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "неизвестное исключение";
    }
}

// Runs on the calling thread and has answered the page by the time it returns.
void run_sync(const CommandEntry& entry, const Context& ctx, Invocation& inv) {
    auto decoded = decode_call(entry, ctx, inv);
    if (!decoded) return inv.responder.reject(decoded.error());
    Call call = std::move(decoded).value();
    if (entry.pending()) {
        wipe_secrets(entry, call);
        return call.inv.responder.reject(pending_text(entry.name));
    }
    try {
        call.inv.responder.answer(entry.sync(call));
    } catch (...) {
        const std::string what = exception_text();
        // The exception's own words go to the report, while the page gets a fixed text. If the
        // throw came after the responder was used, the reject does nothing.
        report_panic("команда " + std::string(entry.name) + ": " + what);
        call.inv.responder.reject(body_failed_text);
    }
    wipe_secrets(entry, call);
}

// The context and the invocation come by value because the coroutine outlives the call that
// spawned it; its frame then owns them and keeps the core alive through the shared pointer.
boost::asio::awaitable<void> run_async(const CommandEntry* entry, Context ctx, Invocation inv) {
    auto decoded = decode_call(*entry, ctx, inv);
    if (!decoded) {
        inv.responder.reject(decoded.error());
        co_return;
    }
    Call call = std::move(decoded).value();
    if (entry->pending()) {
        wipe_secrets(*entry, call);
        call.inv.responder.reject(pending_text(entry->name));
        co_return;
    }
    // The outcome is kept aside so that the arguments can be wiped before the page hears of it. An
    // answer still empty after the try block marks a body that threw.
    std::optional<Answer> answer;
    std::string what;
    try {
        answer.emplace(co_await entry->async(call));
    } catch (...) {
        what = exception_text();
    }
    wipe_secrets(*entry, call);
    if (answer) {
        call.inv.responder.answer(*answer);
    } else {
        report_panic("команда " + std::string(entry->name) + ": " + what);
        call.inv.responder.reject(body_failed_text);
    }
}

}  // namespace

Dispatcher::Dispatcher(Context ctx, boost::asio::any_io_executor runtime, std::shared_ptr<CommandWatch> watch)
    : ctx_(std::move(ctx)),
      runtime_(runtime),
      chat_order_(boost::asio::make_strand(runtime)),
      watch_(std::move(watch)) {
    // Only a watch made here is started here; one passed in is used as it is, and sweeping it is
    // up to whoever made it.
    if (!watch_) {
        watch_ = std::make_shared<CommandWatch>();
        watch_->run_on(runtime_);
    }
}

// False means that the name is unknown and the invocation is untouched, so the caller can still
// reject it. After true the invocation is used up: answered already or moved into a coroutine.
bool Dispatcher::invoke_handler(Invocation& inv) {
    const CommandEntry* entry = find_command(inv.name);
    if (!entry) return false;
    if (closed_.load()) {
        inv.responder.reject(quitting_text);
        return true;
    }
    // The ticket opens before decoding and closes through the responder, so a call refused for bad
    // arguments ends it as well, while one that is never answered stays in the watch and gets
    // named. The hook holds a weak pointer, so a waiting call does not keep the watch alive.
    if (entry->uses & uses_core) {
        const std::uint64_t ticket = watch_->begin(entry->name);
        inv.responder.before_answer([watch = std::weak_ptr(watch_), ticket] {
            if (auto w = watch.lock()) w->end(ticket);
        });
    }
    if (entry->kind == Kind::sync) {
        run_sync(*entry, ctx_, inv);
        return true;
    }
    // The strand starts chat commands in the order they were invoked, but does not run them whole
    // one after another: when a body suspends, the next one may start.
    auto& executor = (entry->uses & uses_chat) ? chat_order_ : runtime_;
    boost::asio::co_spawn(executor, run_async(entry, ctx_, std::move(inv)), platform::report_escape);
    return true;
}

void Dispatcher::invoke(Invocation inv) {
    if (!invoke_handler(inv)) inv.responder.reject(unknown_command_text(inv.name));
}

}  // namespace drelt::app
