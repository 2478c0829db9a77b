#pragma once
// The command layer's records: one invocation from the page, its decoded arguments and its answer.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::app {

class App;

// A JSON answer already written as text, so records keep the key order their writer gave them.
struct Reply {
    std::string json = "null";
};
Reply reply(const nlohmann::json& value);
Reply reply(const nlohmann::ordered_json& value);
inline Reply null_reply() {
    return {};
}

// A value, or one error text for the user.
using Answer = Result<Reply, std::string>;

// Resolves or rejects the page's call exactly once; a second use is ignored.
class Responder {
public:
    // ok: `json` is the answer's JSON text; not ok: `json` is the error as a JSON string.
    using Fn = std::function<void(bool ok, std::string json)>;
    Responder() = default;
    explicit Responder(Fn fn) : fn_(std::move(fn)) {}
    void answer(const Answer& answer);
    void resolve(std::string json);
    void reject(std::string_view text);
    bool used() const { return !fn_; }
    // Runs `hook` first when the call is answered (not when it never is).
    void before_answer(std::function<void()> hook);

private:
    Fn fn_;
};

struct Invocation {
    std::string name;
    bool raw = false;                            // the payload is a byte body, not a JSON object
    nlohmann::json args;                         // the argument object when not raw
    std::string body;                            // the byte body when raw
    std::map<std::string, std::string> headers;  // lower-case names
    Responder responder;
};

enum class Kind { sync, async };

enum class ArgType {
    text,
    secret,  // a text carrying a password or a recovery key: its every copy is wiped once the command is done
    opt_text,
    boolean,
    opt_boolean,
    number,
    byte,
    int32,
    uint64,
    opt_uint64,
    texts,
    opt_texts,
    json,
    opt_json,
    opt_object,
    opt_rects,
    download_items,
    draft_blocks,
    city,
};

// Records of other parts of the shell that travel as arguments.
struct InputRect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};
struct DownloadItem {
    nlohmann::json src;
    std::string name;
    bool photo = false;
    std::optional<std::uint64_t> size;
    bool calls = false;
};
struct CityArg {
    std::string name;
    std::string region;
    double lat = 0;
    double lon = 0;
};

// One decoded argument; monostate is an optional argument that was absent or null.
using ArgValue = std::variant<std::monostate, std::string, bool, double, std::uint8_t, std::int32_t,
                              std::uint64_t, std::vector<std::string>, nlohmann::json, std::vector<InputRect>,
                              std::vector<DownloadItem>, CityArg>;

struct Param {
    std::string_view key;
    ArgType type;
};

// What a body may reach besides its arguments.
struct Context {
    std::shared_ptr<core::Core> core;  // the managed state; empty until setup put the core there
    App* app = nullptr;                // the application handle
};

// A command being run: its context, decoded arguments and, for the raw-body commands, the invocation.
class Call {
public:
    std::string_view name;
    Context ctx;
    Invocation inv;
    std::vector<std::pair<std::string_view, ArgValue>> args;

    core::Core& core() const { return *ctx.core; }

    // The argument under the key; the key and type come from the command's own row of the table.
    template <typename T>
    T& arg(std::string_view key) {
        return std::get<T>(find(key));
    }
    // An optional argument: nullptr when it was absent or null.
    template <typename T>
    T* maybe(std::string_view key) {
        return std::get_if<T>(&find(key));
    }

private:
    ArgValue& find(std::string_view key);
};

using SyncBody = Answer (*)(Call& call);
using AsyncBody = boost::asio::awaitable<Answer> (*)(Call& call);

// `uses_chat`: the body takes the open chat. Such commands start one after another in the order they were
// invoked, so they queue for the open-chat lock in call order.
enum Uses : unsigned { uses_none = 0, uses_core = 1, uses_app = 2, uses_chat = 4 };

struct CommandEntry {
    std::string_view name;
    Kind kind;
    unsigned uses;
    std::vector<Param> params;
    bool raw = false;  // takes the byte body and headers instead of keys
    SyncBody sync = nullptr;
    AsyncBody async = nullptr;
    // A row whose body belongs to a part of the program not built yet.
    bool pending() const { return !sync && !async; }
};

}  // namespace drelt::app
