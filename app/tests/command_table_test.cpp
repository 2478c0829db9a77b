// The command table against the list the page relies on, and decoding of every row from the same list.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "commands/dispatcher.hpp"
#include "test_core.hpp"

using namespace drelt::app;
using nlohmann::json;

namespace {

// One row of the list the table is checked against. The kind is "sync" or "async", and uses is
// searched for the words "core" and "app", so it may name both or neither. The parameters are a
// compact string that params_of splits.
struct Expected {
    const char* name;
    const char* kind;
    const char* uses;
    bool raw;
    const char* params;  // "key:type key:type"
};

// The included rows are aggregate initializers, so their values must follow the field order of
// Expected.
const Expected expected[] = {
#include "expected_commands.inc"
};

struct ExpectedParam {
    std::string key, type;
};

// Splits on white space and then at the first colon: "lat:number lon:number" gives {lat, number}
// and {lon, number}, and an empty string gives no parameters. The order is kept, because the
// table's parameters are compared by position. A word without a colon becomes both key and type,
// which the type lookup then rejects.
std::vector<ExpectedParam> params_of(const Expected& e) {
    std::vector<ExpectedParam> out;
    std::istringstream in(e.params);
    std::string word;
    while (in >> word) {
        const auto colon = word.find(':');
        out.push_back({word.substr(0, colon), word.substr(colon + 1)});
    }
    return out;
}

// Type spellings of the list and the decoder type each must have. Lookups use at(), so an unlisted
// spelling throws instead of passing unnoticed. A new type also needs a value in good_value.
const std::map<std::string, ArgType> type_names = {
    {"text", ArgType::text},
    {"secret", ArgType::secret},
    {"text?", ArgType::opt_text},
    {"boolean", ArgType::boolean},
    {"boolean?", ArgType::opt_boolean},
    {"number", ArgType::number},
    {"byte", ArgType::byte},
    {"int32", ArgType::int32},
    {"uint64", ArgType::uint64},
    {"uint64?", ArgType::opt_uint64},
    {"texts", ArgType::texts},
    {"texts?", ArgType::opt_texts},
    {"JSON", ArgType::json},
    {"JSON?", ArgType::opt_json},
    {"object?", ArgType::opt_object},
    {"rectangles?", ArgType::opt_rects},
    {"download_items", ArgType::download_items},
    {"draft_blocks", ArgType::draft_blocks},
    {"city", ArgType::city},
};

bool optional(const std::string& type) {
    // The trailing question mark in the list's spelling is the sole sign of an optional key. The
    // type must not be empty, since back() on an empty string is undefined.
    return type.back() == '?';
}

// A value each type accepts.
json good_value(const std::string& type) {
    // The values also show what the types allow: int32 takes a negative number, number takes a
    // fraction, and JSON? takes a bare 1 and not just an object.
    static const std::map<std::string, json> values = {
        {"text", "t"},
        {"secret", "t"},
        {"text?", "t"},
        {"boolean", true},
        {"boolean?", false},
        {"number", 1.5},
        {"byte", 7},
        {"int32", -5},
        {"uint64", 9},
        {"uint64?", 9},
        {"texts", json::array({"a", "b"})},
        {"texts?", json::array({"a"})},
        {"JSON", json{{"k", 1}}},
        {"JSON?", 1},
        {"object?", json::object()},
        {"rectangles?", json::parse("[[0,0,10,10]]")},
        {"download_items", json::parse(R"([{"src":{"url":"mxc://a/b"},"name":"f.txt","photo":false}])")},
        {"draft_blocks", json::parse(R"([{"t":"p","x":"a"}])")},
        {"city", json::parse(R"({"name":"Москва","lat":55.7558,"lon":37.6173})")},
    };
    return values.at(type);
}

// A value each type refuses; none for the any-JSON types.
std::optional<json> bad_value(const std::string& type) {
    // Several values sit just past a limit: 256 for a byte, 2147483648 for an int32, one above its
    // maximum, and -1 for an unsigned number. Others break a nested part, such as a rectangle with
    // three numbers or a city whose latitude is text.
    static const std::map<std::string, json> values = {
        {"text", 1},
        {"text?", false},
        {"boolean", "yes"},
        {"boolean?", 1},
        {"number", "1"},
        {"byte", 256},
        {"int32", 2147483648LL},
        {"uint64", -1},
        {"uint64?", 1.5},
        {"texts", json::array({"a", 1})},
        {"texts?", "a"},
        {"object?", json::array({1})},
        {"rectangles?", json::parse("[[0,0,10]]")},
        {"download_items", json::parse(R"([{"name":"f","photo":false}])")},
        {"draft_blocks", json::object()},
        {"city", json::parse(R"({"name":"x","lat":"55","lon":1})")},
    };
    auto it = values.find(type);
    // The spellings secret, JSON and JSON? have no entry, so they give nullopt and the caller
    // skips its wrong-type step.
    if (it == values.end()) return std::nullopt;
    return it->second;
}

json good_args(const Expected& e) {
    // Starts as an empty object, so a command without parameters gets {} and not null.
    json args = json::object();
    for (const auto& p : params_of(e)) args[p.key] = good_value(p.type);
    return args;
}

Invocation inv_of(const std::string& name, json args) {
    Invocation inv;
    inv.name = name;
    inv.args = std::move(args);
    return inv;
}

// Decodes without running the command. With with_core false the context is left at its defaults,
// which is how the tests reach the refusal for a missing core.
drelt::Result<Call, std::string> decode(const CommandEntry& entry, json args, bool with_core = true) {
    Invocation inv = inv_of(std::string(entry.name), std::move(args));
    Context ctx = with_core ? test_context() : Context{};
    return decode_call(entry, ctx, inv);
}

// Throws on an unknown name, so a misspelt command ends the test with that name in the message and
// no null pointer is followed. The reference points at the row find_command returned.
const CommandEntry& entry(const std::string& name) {
    const CommandEntry* e = find_command(name);
    if (!e) throw std::runtime_error("no command " + name);
    return *e;
}

}  // namespace

TEST(CommandTable, HoldsExactlyTheListedCommands) {
    // Equal sizes, no repeated name in the table and a match for each listed name together show
    // that both hold the same commands, as long as the list itself repeats none.
    ASSERT_EQ(std::size(expected), 169u);
    ASSERT_EQ(command_table().size(), 169u);
    std::set<std::string> names;
    for (const auto& e : command_table()) EXPECT_TRUE(names.insert(std::string(e.name)).second) << e.name;
    int sync = 0;
    for (const auto& x : expected) {
        SCOPED_TRACE(x.name);
        const CommandEntry* e = find_command(x.name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind == Kind::sync ? "sync" : "async", std::string(x.kind));
        const std::string uses = std::string(x.uses);
        // Each flag is compared with the presence of its word, so a use the table declares and the
        // list lacks fails just like the reverse.
        EXPECT_EQ((e->uses & uses_core) != 0, uses.find("core") != std::string::npos);
        EXPECT_EQ((e->uses & uses_app) != 0, uses.find("app") != std::string::npos);
        EXPECT_EQ(e->raw, x.raw);
        const auto ps = params_of(x);
        // Asserted, not merely expected, because the loop below indexes both lists with one
        // counter.
        ASSERT_EQ(e->params.size(), ps.size());
        for (std::size_t i = 0; i < ps.size(); ++i) {
            EXPECT_EQ(e->params[i].key, ps[i].key);
            EXPECT_EQ(e->params[i].type, type_names.at(ps[i].type)) << ps[i].key;
        }
        // The comparison adds 1 for a sync row and 0 for an async one. With 169 commands, the
        // expected 56 leaves 113 async.
        sync += e->kind == Kind::sync;
    }
    EXPECT_EQ(sync, 56);
}

TEST(CommandTable, BodiesMatchTheirKindAndNamesTheirLengthRule) {
    for (const auto& e : command_table()) {
        SCOPED_TRACE(std::string(e.name));
        // Names have 2 to 16 characters but never 15, and use lowercase letters and underscores. A
        // new command must fit this: "set_room_dm_mode" has 16 and passes, while a name of 15
        // fails here.
        EXPECT_GE(e.name.size(), 2u);
        EXPECT_LE(e.name.size(), 16u);
        EXPECT_NE(e.name.size(), 15u);
        for (char c : e.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_');
        // A pending row is excused from having a body, but its name has been checked by this
        // point. Any other row must have the body of its own kind and not the other one.
        if (e.pending()) continue;
        if (e.kind == Kind::sync)
            EXPECT_TRUE(e.sync && !e.async);
        else
            EXPECT_TRUE(e.async && !e.sync);
    }
}

TEST(CommandTable, EveryRowDecodesItsArguments) {
    for (const auto& x : expected) {
        SCOPED_TRACE(x.name);
        const CommandEntry& e = entry(x.name);
        const auto ps = params_of(x);

        // Every key present, plus one the command does not use.
        json args = good_args(x);
        // A key the command does not declare must be ignored, neither refused nor kept. The count
        // of decoded arguments therefore has to equal the count of declared parameters.
        args["zzz"] = "ignored";
        auto ok = decode(e, args);
        ASSERT_TRUE(ok) << ok.error();
        EXPECT_EQ(ok->args.size(), ps.size());

        for (const auto& p : ps) {
            SCOPED_TRACE(p.key);
            // Missing key: optional ones are absent, required ones are refused by name.
            json without = good_args(x);
            without.erase(p.key);
            auto missing = decode(e, without);
            if (optional(p.type)) {
                ASSERT_TRUE(missing) << missing.error();
                // An absent optional key is expected to give a null pointer whatever its declared
                // type, so asking for a string works for all of them.
                EXPECT_EQ(missing->template maybe<std::string>(p.key), nullptr);
                json with_null = good_args(x);
                // An explicit null must be accepted for an optional key, just as leaving the key
                // out is.
                with_null[p.key] = nullptr;
                EXPECT_TRUE(decode(e, with_null));
            } else {
                ASSERT_FALSE(missing);
                EXPECT_EQ(missing.error(),
                          "command " + std::string(x.name) + " missing required key " + p.key);
            }
            // A value of the wrong type.
            if (auto bad = bad_value(p.type)) {
                json wrong = good_args(x);
                // One argument is spoiled and the others stay good, so the refusal can be traced
                // to this key.
                wrong[p.key] = *bad;
                auto refused = decode(e, wrong);
                ASSERT_FALSE(refused) << wrong.dump();
                const std::string prefix =
                    "invalid args `" + p.key + "` for command `" + std::string(x.name) + "`: ";
                // rfind with position 0 can match only at the start, so a result of 0 means the
                // error begins with the prefix. The size check after it requires some reason to
                // follow.
                EXPECT_EQ(refused.error().rfind(prefix, 0), 0u) << refused.error();
                EXPECT_GT(refused.error().size(), prefix.size());
            }
        }

        // A byte body where keys are expected.
        Invocation raw;
        // The invocation carries bytes and no keys. A command without parameters has nothing to
        // look up and accepts it. One with parameters must refuse and name its first declared key,
        // even if that key is optional, so the order of parameters in the table shows in the
        // message.
        raw.name = x.name;
        raw.raw = true;
        raw.body = "\x01\x02";
        auto from_bytes = decode_call(e, test_context(), raw);
        if (ps.empty()) {
            EXPECT_TRUE(from_bytes);
        } else {
            ASSERT_FALSE(from_bytes);
            EXPECT_EQ(from_bytes.error(), "command " + std::string(x.name) + " expected a value for key " +
                                              ps.front().key + " but the IPC call used a bytes payload");
        }

        // Without the core in the managed state, only the rows that take it fail, and they name it.
        auto no_core = decode(e, good_args(x), false);
        // The arguments are good here, so a failure can come only from the missing core. The error
        // must name both the core and the command in backticks.
        if (std::string(x.uses).find("core") != std::string::npos) {
            ASSERT_FALSE(no_core);
            EXPECT_NE(no_core.error().find("`core`"), std::string::npos);
            EXPECT_NE(no_core.error().find("`" + std::string(x.name) + "`"), std::string::npos);
        } else {
            EXPECT_TRUE(no_core);
        }
    }
}

TEST(CommandTable, UnknownNamesAreNotMatched) {
    // Near misses in case, spaces and length, plus names of 0, 1, 15 and 17 characters.
    // "set_room_dm_mod" and "set_room_dm_modes" are one character shorter and longer than a real
    // name of 16, so a match on a prefix would show up here.
    for (const char* name :
         {"Send", "send ", " send", "SEND", "sen", "sendx", "", "a", "plugin:event|listen", "abcdefghijklmno",
          "abcdefghijklmnopq", "set_room_dm_mod", "set_room_dm_modes"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find_command(name), nullptr);
        EXPECT_EQ(unknown_command_text(name), "Command " + std::string(name) + " not found");
    }
    // Confirms that the real names behind the near misses are found. Without this, a lookup that
    // never matched would pass the loop above.
    EXPECT_NE(find_command("send"), nullptr);
    EXPECT_NE(find_command("set_room_dm_mode"), nullptr);
}

// Decoding cases the page depends on: (command, arguments, accepted).
TEST(CommandTable, DecodingCases) {
    // The arguments are kept as JSON text, so a case can also pass something other than an object,
    // such as null or an array.
    struct Case {
        const char* name;
        const char* args;
        bool ok;
    };
    // Some rules to keep: a byte is a whole number from 0 to 255, so 256, -1 and 3.0 are refused;
    // an int32 ends at -2147483648 and 2147483647; "at" goes up to 18446744073709551615. A number
    // may be written as an integer, as in "lon":37. Null stands for an absent optional key, but a
    // city's region may be left out or empty and not null. For voice_stop even null in place of
    // the whole argument object is accepted.
    const Case cases[] = {
        {"send", R"({"text":"hi"})", true},
        {"send", R"({"text":"hi","html":null})", true},
        {"send", R"({"html":"<b>"})", false},
        {"pin", R"({"event":"$e"})", false},
        {"set_wide", R"({"wide":1})", false},
        {"set_wide", R"({"wide":true})", true},
        {"group_right", R"({"room":"!r","which":0,"all":true})", true},
        {"group_right", R"({"room":"!r","which":3,"all":true})", true},
        {"group_right", R"({"room":"!r","which":255,"all":true})", true},
        {"group_right", R"({"room":"!r","which":256,"all":true})", false},
        {"group_right", R"({"room":"!r","which":300,"all":true})", false},
        {"group_right", R"({"room":"!r","which":-1,"all":true})", false},
        {"group_right", R"({"room":"!r","which":3.0,"all":true})", false},
        {"reply", R"({"id":"i","text":"t"})", true},
        {"reply", R"({"id":"i","text":"t","at":-1})", false},
        {"reply", R"({"id":"i","text":"t","at":18446744073709551615})", true},
        {"krug", R"({"force":true})", true},
        {"kosmos", R"({})", false},
        {"contact_show", R"({"user":"@a:b","fields":null})", true},
        {"contact_show", R"({"user":"@a:b","fields":["phone"]})", true},
        {"weather", R"({"lat":55.7558,"lon":37})", true},
        {"weather", R"({"lat":"55.7558","lon":37})", false},
        {"drag_move", R"({"x":10.5})", false},
        {"drag_move", R"({"x":-2147483648})", true},
        {"drag_move", R"({"x":2147483648})", false},
        {"drag_move", R"({"x":-2147483649})", false},
        {"knocks", R"({"room":"!r","zzz":1})", true},
        {"open_file", R"({"src":null,"name":"n","key":"k"})", true},
        {"panel_input", R"({"rects":null})", true},
        {"panel_input", R"({"rects":[[1,2,3,4],[5,6,7,8]]})", true},
        {"panel_input", R"({"rects":[[1,2,3,4.5]]})", false},
        {"brain", R"({"path":"/feed","query":{"after":"1500"}})", true},
        {"brain", R"({"path":"/feed","query":{"a":1}})", false},
        {"brain", R"({"path":"/feed","query":null,"body":false})", true},
        {"brain", R"({"path":"/feed","query":[1]})", false},
        {"set_city", R"({"city":{"name":"Тула","region":"","lat":54,"lon":37.6}})", true},
        {"set_city", R"({"city":{"name":"Тула","region":null,"lat":54,"lon":37.6}})", false},
        {"set_city", R"({"city":{"name":"Тула","lat":54}})", false},
        {"download", R"({"items":[]})", true},
        {"download", R"({"items":[{"src":1,"name":"a","photo":true,"size":null,"calls":true}]})", true},
        {"download", R"({"items":[{"src":1,"name":"a","photo":true,"size":-4}]})", false},
        {"voice_stop", R"({"send":true,"reply":null})", true},
        {"voice_stop", R"(null)", true},
        {"say", R"([])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        auto r = decode(entry(c.name), json::parse(c.args));
        // Compares the outcome with the expected flag in both directions. The error text is added
        // when a case that should pass was refused.
        EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    }
}

TEST(CommandTable, RefusalTextsNameKeyCommandAndTypes) {
    // The page-facing wording is fixed to the letter. A 1 where a boolean belongs is an "invalid
    // type", while 256 for a byte is an "invalid value", being an integer outside the range. Both
    // messages quote the offending integer, which is allowed for numbers but not for texts.
    auto wide = decode(entry("set_wide"), json::parse(R"({"wide":1})"));
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error(),
              "invalid args `wide` for command `set_wide`: invalid type: integer `1`, expected a boolean");

    auto which = decode(entry("group_right"), json::parse(R"({"room":"!r","which":256,"all":true})"));
    ASSERT_FALSE(which);
    EXPECT_EQ(which.error(),
              "invalid args `which` for command `group_right`: invalid value: integer `256`, expected u8");

    // A missing key has its own wording, without backticks. The command is given "event" but not
    // "on", so "on" is the key named.
    auto pin = decode(entry("pin"), json::parse(R"({"event":"$e"})"));
    ASSERT_FALSE(pin);
    EXPECT_EQ(pin.error(), "command pin missing required key on");
}

TEST(CommandTable, RefusalTextsNeverEchoText) {
    // Texts may be passwords or recovery keys, and refusals reach the journal.
    const std::string secret = "EsTb-rEc0v-KeY-hunter2";
    // The text is tried both as the value itself and inside an array, so a refusal may not print
    // nested content either. The percent sign is a placeholder for it, and both templates must
    // contain one for the replace to find its place.
    for (const char* args : {R"({"online":"%"})", R"({"online":["%"]})"}) {
        std::string text = args;
        text.replace(text.find('%'), 1, secret);
        auto r = decode(entry("set_presence"), json::parse(text));
        ASSERT_FALSE(r);
        // Looks for the last part of the text and not the whole, so an echo that dropped the
        // beginning would still be found.
        EXPECT_EQ(r.error().find("hunter2"), std::string::npos) << r.error();
    }
}

TEST(CommandTable, DecodedValuesKeepTheirTypes) {
    // The null html must read as absent, while quote and at are present and come back through
    // pointers. Required values are read with arg, optional ones with maybe, which gives null when
    // there is nothing.
    auto r = decode(entry("reply"), json::parse(R"({"id":"i","text":"т","html":null,"quote":"q","at":42})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->template arg<std::string>("text"), "т");
    EXPECT_EQ(r->template maybe<std::string>("html"), nullptr);
    ASSERT_NE(r->template maybe<std::string>("quote"), nullptr);
    EXPECT_EQ(*r->template maybe<std::uint64_t>("at"), 42u);

    auto w = decode(entry("weather"), json::parse(R"({"lat":55.7558,"lon":37})"));
    ASSERT_TRUE(w);
    EXPECT_DOUBLE_EQ(w->template arg<double>("lat"), 55.7558);
    // The 37 was written as an integer and must still be readable as a double.
    EXPECT_DOUBLE_EQ(w->template arg<double>("lon"), 37.0);

    auto c =
        decode(entry("set_city"), json::parse(R"({"city":{"lon":37.6173,"name":"Москва","lat":55.7558}})"));
    // The city's keys come in another order and without a region. The fields are matched by name,
    // and the absent region becomes an empty string.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->template arg<CityArg>("city").name, "Москва");
    EXPECT_EQ(c->template arg<CityArg>("city").region, "");

    auto d = decode(entry("download"),
                    json::parse(R"({"items":[{"src":{"u":1},"name":"a.pdf","photo":false,"size":10}]})"));
    ASSERT_TRUE(d);
    // The reference points into the decoded call, so d has to outlive items.
    const auto& items = d->arg<std::vector<DownloadItem>>("items");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].src, json::parse(R"({"u":1})"));
    EXPECT_EQ(items[0].size, 10u);
    // The item has no "calls" key, which decodes as false. Its src stays as the JSON it was given
    // and its size becomes a number.
    EXPECT_FALSE(items[0].calls);
}
