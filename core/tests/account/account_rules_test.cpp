// The account rules without a server: reading a section from the account answer, the write body, the
// shown and typed names, the contact order, aliases, the mute and ignore lists, privacy modes and the
// findability book.
#include <gtest/gtest.h>

#include "drelt/core/account/account_sections.hpp"
#include "drelt/core/account/contacts.hpp"
#include "drelt/core/account/privacy.hpp"
#include "drelt/core/account/profile.hpp"

namespace drelt::core {
namespace {

using nlohmann::json;

// Data and revision are judged apart: a bad one falls back to its default while the other is kept.
TEST(AccountSections, ASectionReadsAsAnObjectAndAWholeRevision) {
    struct Case {
        const char* answer;
        const char* data;
        std::uint64_t rev;
    };
    // A revision that is negative, a fraction or text reads as 0, and data that is not an object
    // reads as {}. With "data":[1,2] and "rev":3 the result is {} and 3. The largest 64-bit number
    // must come through whole, which a detour through a double would spoil. An answer of the wrong
    // shape, or without the section, gives {} and 0.
    const Case cases[] = {
        {R"({"sections":{"birth":{"data":{"date":"1990-02-03"},"rev":12}}})", R"({"date":"1990-02-03"})", 12},
        {R"({"sections":{"birth":{"data":{},"rev":-1}}})", "{}", 0},
        {R"({"sections":{"birth":{"data":{},"rev":2.5}}})", "{}", 0},
        {R"({"sections":{"birth":{"data":{},"rev":"7"}}})", "{}", 0},
        {R"({"sections":{"birth":{"data":[1,2],"rev":3}}})", "{}", 3},
        {R"({"sections":{"birth":{"data":"x","rev":3}}})", "{}", 3},
        {R"({"sections":{"birth":{"rev":18446744073709551615}}})", "{}", 18446744073709551615u},
        {R"({"sections":{"name":{"data":{"name":"A"},"rev":4}}})", "{}", 0},
        {R"({"sections":[]})", "{}", 0},
        {R"({"other":1})", "{}", 0},
        {"null", "{}", 0},
        {R"([{"sections":{}}])", "{}", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        auto read = settings::section_of(json::parse(c.answer), "birth");
        EXPECT_EQ(read.data, json::parse(c.data));
        EXPECT_EQ(read.rev, c.rev);
    }
}

TEST(AccountSections, OnlyNameAndBirthAreWrittenAndTheBodyIsBaseThenData) {
    EXPECT_TRUE(settings::writable_section("name"));
    EXPECT_TRUE(settings::writable_section("birth"));
    // The match is exact: another case, a trailing space or a path after the name is refused.
    for (const char* other : {"Name", "BIRTH", "archive", "", "birth ", "name/x"})
        EXPECT_FALSE(settings::writable_section(other)) << other;
    // Compared as text, so the order counts: base stands before data, and the keys inside data
    // come out sorted although time was given first.
    EXPECT_EQ(settings::write_body(12, json::parse(R"({"time":"?","date":"1990-02-03"})")),
              R"({"base":12,"data":{"date":"1990-02-03","time":"?"}})");
    EXPECT_EQ(settings::write_body(0, json::object()), R"({"base":0,"data":{}})");
}

TEST(Profile, TheShownNameAndTheTypedName) {
    const std::string me = "@ann:localhost";
    // No name, an empty one and one made only of spaces, Unicode ones included, all show as empty.
    EXPECT_EQ(settings::shown_name(std::nullopt, me), "");
    EXPECT_EQ(settings::shown_name("", me), "");
    EXPECT_EQ(settings::shown_name(" \t\u00A0\u3000", me), "");
    // A name equal to the user's own ID counts as no name. The comparison is exact, so with a
    // leading space it is shown as it stands.
    EXPECT_EQ(settings::shown_name(me, me), "");
    EXPECT_EQ(settings::shown_name(" " + me, me), " " + me);
    // Showing does not trim; only normalise_name, for typed text, changes spaces.
    EXPECT_EQ(settings::shown_name(" Ann ", me), " Ann ");

    EXPECT_EQ(settings::normalise_name(" Анна   Петрова "), "Анна Петрова");
    // Runs of any white space shrink to one plain space and the ends are trimmed, with no-break
    // and em spaces treated like the rest.
    EXPECT_EQ(settings::normalise_name("\u00A0Анна\u2003\tПетрова\n"), "Анна Петрова");
    EXPECT_EQ(settings::normalise_name("Анна"), "Анна");
    EXPECT_EQ(settings::normalise_name(" \u00A0 "), "");
    EXPECT_EQ(settings::normalise_name(""), "");
}

TEST(Contacts, SortedByLowerCasedNameAsBytesAndStable) {
    // Two pairs are equal once lower-cased: "Bob" with "BOB", and "яна" with "Яна". Each must come
    // out in the order given here, @3 before @5 and @1 before @6.
    std::vector<group::ContactRow> rows = {
        {"@1:x", "яна", std::nullopt},   {"@2:x", "Ёлка", std::nullopt}, {"@3:x", "Bob", std::nullopt},
        {"@4:x", "alice", std::nullopt}, {"@5:x", "BOB", std::nullopt},  {"@6:x", "Яна", std::nullopt},
        {"@7:x", "ÉMILE", std::nullopt}, {"@8:x", "zed", std::nullopt},
    };
    // In UTF-8 "é" starts with byte C3 and Cyrillic small letters with D0 or D1, so plain byte
    // order gives the groups below. "я" is D1 8F and "ё" is D1 91.
    group::sort_contacts(rows);
    std::vector<std::string> order;
    for (const auto& r : rows) order.push_back(r.user);
    // Latin before Latin-1 before Cyrillic; "ё" (U+0451) after "я" (U+044F); equal names keep their order.
    EXPECT_EQ(order,
              (std::vector<std::string>{"@4:x", "@3:x", "@5:x", "@8:x", "@7:x", "@1:x", "@6:x", "@2:x"}));
}

TEST(Contacts, AliasesAreClippedAndSetWithoutLosingOtherKeys) {
    const std::string fifty(50, 'a');
    // Trimming comes before the cut; the other way round, the two leading spaces would leave only
    // 38 letters.
    EXPECT_EQ(group::clip_alias("  " + fifty + " "), std::string(40, 'a'));
    EXPECT_EQ(group::clip_alias(" Жанна Дарк "), "Жанна Дарк");
    std::string cyr;
    for (int i = 0; i < 45; ++i) cyr += "ж";
    // 45 letters of two bytes each make 90 bytes; 40 of them are the first 80 bytes.
    EXPECT_EQ(group::clip_alias(cyr), cyr.substr(0, 80)) << "40 characters, not 40 bytes";
    EXPECT_EQ(group::clip_alias(" \u00A0 "), "");

    const json stored = json::parse(R"({"users":{"@a:x":"Аня","@b:x":"Боря"},"v":2})");
    EXPECT_EQ(group::with_alias(stored, "@a:x", "Анна"),
              json::parse(R"({"users":{"@a:x":"Анна","@b:x":"Боря"},"v":2})"));
    // An empty alias removes the user's entry instead of storing an empty text.
    EXPECT_EQ(group::with_alias(stored, "@b:x", ""), json::parse(R"({"users":{"@a:x":"Аня"},"v":2})"));
    EXPECT_EQ(group::with_alias(stored, "@c:x", ""), stored) << "nothing to remove is no error";
    // A users member of the wrong type is replaced by an empty object, even when there is only a
    // removal to do; v stays.
    EXPECT_EQ(group::with_alias(json::parse(R"({"users":["@a:x"],"v":2})"), "@a:x", ""),
              json::parse(R"({"users":{},"v":2})"));
    // With nothing stored the object is started afresh. The user ID is used as given, its leading
    // space included.
    EXPECT_EQ(group::with_alias(nullptr, " @a:x", "A"), json::parse(R"({"users":{" @a:x":"A"}})"));
}

TEST(Contacts, TheMuteListKeepsTextEntriesAndOnlyRooms) {
    struct Case {
        const char* stored;
        const char* room;
        bool muted;
        const char* written;
    };
    // Muting a room already listed moves it to the end, and unmuting removes every copy of it.
    // Duplicates of other rooms stay, while entries that are not text are dropped. A stored value
    // of the wrong shape counts as an empty list.
    const Case cases[] = {
        {R"({"rooms":["!a:x",5,"!b:x"],"x":1})", "!b:x", false, R"({"rooms":["!a:x"]})"},
        {R"({"rooms":["!a:x","!b:x"]})", "!a:x", true, R"({"rooms":["!b:x","!a:x"]})"},
        {R"({"rooms":["!a:x","!b:x","!a:x"]})", "!a:x", false, R"({"rooms":["!b:x"]})"},
        {R"({"rooms":["!b:x","!b:x","!c:x"]})", "!a:x", false, R"({"rooms":["!b:x","!b:x","!c:x"]})"},
        {R"({"rooms":"!a:x"})", "!a:x", true, R"({"rooms":["!a:x"]})"},
        {"null", "!a:x", true, R"({"rooms":["!a:x"]})"},
        {"[]", "!a:x", false, R"({"rooms":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // The dump is compared as text, so both the order of rooms and the loss of other keys are
        // checked.
        EXPECT_EQ(group::with_muted(json::parse(c.stored), c.room, c.muted).dump(), c.written);
    }
}

// An empty result means the list already says what is wanted, so the caller has nothing to store.
TEST(Contacts, TheIgnoreListChangesOnlyWhenItMust) {
    const json stored = json::parse(R"({"ignored_users":{"@a:x":{}},"other":true})");
    // A blocked user is a key with an empty object as its value; other members of the stored
    // object stay.
    EXPECT_EQ(group::with_ignored(stored, "@b:x", true),
              json::parse(R"({"ignored_users":{"@a:x":{},"@b:x":{}},"other":true})"));
    EXPECT_EQ(group::with_ignored(stored, "@a:x", true), std::nullopt) << "already blocked";
    EXPECT_EQ(group::with_ignored(stored, "@a:x", false),
              json::parse(R"({"ignored_users":{},"other":true})"));
    EXPECT_EQ(group::with_ignored(stored, "@b:x", false), std::nullopt) << "a stranger: nothing stored";
    EXPECT_EQ(group::with_ignored(json::object(), "@b:x", false), std::nullopt);
    // Blocking has to work from no stored object at all, while unblocking from an empty one
    // changes nothing.
    EXPECT_EQ(group::with_ignored(nullptr, "@b:x", true), json::parse(R"({"ignored_users":{"@b:x":{}}})"));
}

TEST(Privacy, ModesReadAsAllUnlessExactlyContactsOrNone) {
    // One good value, one with a wrong capital and one of a wrong type. Only the first is taken;
    // the others read as "all", just like a missing key.
    const json stored = json::parse(R"({"write":"contacts","groups":"Contacts","calls":5,"x":"none"})");
    EXPECT_EQ(settings::mode_of(stored, "write"), "contacts");
    EXPECT_EQ(settings::mode_of(stored, "groups"), "all");
    EXPECT_EQ(settings::mode_of(stored, "calls"), "all");
    EXPECT_EQ(settings::mode_of(json::parse(R"({"calls":"none"})"), "calls"), "none");
    EXPECT_EQ(settings::mode_of(json::object(), "write"), "all");
    EXPECT_EQ(settings::mode_of(nullptr, "write"), "all");
    for (const char* m : {"all", "contacts", "none"}) EXPECT_TRUE(settings::is_mode(m));
    // is_mode is as strict as the reading: case and a trailing space both count.
    for (const char* m : {"All", "", "nobody", "none "}) EXPECT_FALSE(settings::is_mode(m));
}

TEST(Privacy, TheBookLeavesOutBlockedUsersAndSortsByBytes) {
    // The upper-case "Z" is byte 5A and sorts before "a" at 61; "ё" starts with D1 and sorts last.
    // The order follows the user IDs, not the shown names.
    const std::vector<group::ContactRow> contacts = {
        {"@amy:localhost", "Amy", std::nullopt}, {"@Zed:localhost", "Zed", std::nullopt},
        {"@bad:localhost", "Bad", std::nullopt}, {"@ёж:localhost", "Ёж", std::nullopt},
        {"@bob:localhost", "Bob", std::nullopt},
    };
    EXPECT_EQ(
        settings::find_book(contacts, {"@bad:localhost", "@nobody:localhost"}),
        (std::vector<std::string>{"@Zed:localhost", "@amy:localhost", "@bob:localhost", "@ёж:localhost"}));
    EXPECT_TRUE(settings::find_book({}, {}).empty());
}

}  // namespace
}  // namespace drelt::core
