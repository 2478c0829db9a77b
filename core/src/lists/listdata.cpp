// List documents: canonical text, ranks, merges, pruning and the user's edits of one list.
#include "drelt/core/lists/listdata.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/chats/rows.hpp"
#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/platform/random.hpp"

namespace drelt::core::listdata {

namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// Saturates at the maximum. If it wrapped to 0, the stamp of a fresh edit would rank below each
// older version of the same entry.
std::uint64_t plus_one(std::uint64_t v) {
    return v == max_u64 ? v : v + 1;
}

// Whether `u` plus `span` is below `now`, without the sum overflowing.
bool older_than(std::uint64_t u, std::uint64_t span, std::uint64_t now) {
    // The first test guards the unsigned subtraction: with `now` at or below `span` nothing counts
    // as old. The limit itself is still young: u = 100 and span = 50 is not older at now = 150,
    // but is at now = 151.
    return now > span && u < now - span;
}

// Escapes quotes, backslashes and control bytes, and copies every other byte as it is. Bytes from
// 0x80 up are not checked, so broken UTF-8 still gets a stable text to compare instead of an
// exception.
void canonical_string(std::string_view s, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out += hex[b >> 4];
                    out += hex[b & 0x0F];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Writes a number with no exponent and no trailing ".0", so 2 and 2.0 give the same text.
// Infinities and NaN are written as null.
void canonical_number(double d, std::string& out) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // Below 1e15 a whole double is exact and fits a long long, so the cast changes nothing.
    if (d == std::trunc(d) && std::fabs(d) < 1e15) {
        // Negative zero converts to 0 and is written as "0".
        out += std::to_string(static_cast<long long>(d));
        return;
    }
    // The shortest digits that read back as the same double, then written out positionally: to_chars in
    // fixed notation would give all the exact digits of a large value instead.
    char buf[40];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    if (ec != std::errc{}) {
        out += "null";
        return;
    }
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const auto e_at = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_at);
    // The exponent text keeps its sign and leading zero, such as "+01" or "-03"; stoi reads both
    // forms.
    const int exponent = std::stoi(std::string(sci.substr(e_at + 1)));
    if (mantissa.starts_with('-')) {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    const int count = static_cast<int>(digits.size());
    // A value below 1: 0.00125 arrives as "1.25e-03", so the digits are "125" and the exponent is
    // -3. Two zeros go after "0." and the result is "0.00125".
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (exponent + 1 >= count) {
        // No digit falls after the point: 1.5e20 has the digits "15" and exponent 20, so 20 + 1 -
        // 2 = 19 zeros follow them.
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
    } else {
        // The point falls inside the digits: 1234.5 is "1.2345e+03", so the first 3 + 1 digits go
        // before the point, giving "1234.5".
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
}

// Strict equality: an integer and a double never equal each other, unlike json's operator==.
bool same_value(const json& a, const json& b) {
    // Signed and unsigned integers are different types here too, so a signed 5 and an unsigned 5
    // are not the same value. In a merge such a pair then goes on to the canonical texts, which
    // are equal.
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Both objects iterate in key order, so walking them side by side pairs equal keys, and
        // the first differing key settles it.
        for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt)
            if (it.key() != jt.key() || !same_value(*it, *jt)) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

constexpr auto& text_member = matrix::api::text;

std::string trim(std::string_view s) {
    return lib::trim_unicode(s);
}

// The entry's id without a copy; empty when it has none. Merges compare ids of every entry many times.
std::string_view id_view(const json& entry) {
    if (!entry.is_object()) return {};
    auto it = entry.find("id");
    return it != entry.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                : std::string_view();
}

// The pointer goes into the vector, so it is good only until an entry is added or erased. With
// duplicate ids the first entry is returned.
json* find_item(std::vector<json>& items, std::string_view id) {
    for (auto& item : items)
        if (id_view(item) == id) return &item;
    return nullptr;
}

icu::UnicodeString unicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

std::string new_id() { return platform::random_hex(4); }

std::string id_of(const json& entry) {
    return text_member(entry, "id");
}

// Reads a stamp such as `u` or `c`. A missing, negative, fractional or non-numeric stamp counts as
// 0, the lowest, so a malformed version loses to one with a real stamp.
std::uint64_t time_of(const json& entry, const char* member) {
    if (!entry.is_object()) return 0;
    auto it = entry.find(member);
    if (it == entry.end()) return 0;
    // This test has to come first: is_number_integer is true for unsigned values as well, and one
    // above the signed maximum would then be read as negative.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    return 0;
}

// Only a real boolean true counts as done; 1 or "true" in the member leaves the entry open.
bool done_of(const json& entry) {
    if (!entry.is_object()) return false;
    auto it = entry.find("done");
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// Appends a text made for comparing, not for parsing: each element is followed by a comma, so
// [1,2] becomes "[1,2,]". It settles which of two versions with the same `u` and flag wins, so a
// change in the format can change the winner, and two devices would disagree if their formats
// differed.
void canonical_json(const json& value, std::string& out) {
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded: out += "null"; break;
        case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case json::value_t::string: canonical_string(value.get_ref<const std::string&>(), out); break;
        // Integers pass through double, so the integer 3 and the float 3.0 share one text. Above
        // 2^53 neighbouring integers can share one too: 9007199254740993 is written as
        // 9007199254740992.
        case json::value_t::number_unsigned: canonical_number(static_cast<double>(value.get<std::uint64_t>()), out); break;
        case json::value_t::number_integer: canonical_number(static_cast<double>(value.get<std::int64_t>()), out); break;
        case json::value_t::number_float: canonical_number(value.get<double>(), out); break;
        case json::value_t::binary: out += "null"; break;
        case json::value_t::array:
            out += '[';
            for (const auto& e : value) {
                canonical_json(e, out);
                out += ',';
            }
            out += ']';
            break;
        case json::value_t::object:
            // json keeps its members in std::string order, which compares bytes as unsigned: byte order.
            out += '{';
            for (auto it = value.begin(); it != value.end(); ++it) {
                // A null member counts as absent, so {"a":1,"b":null} and {"a":1} both become
                // {"a":1,}. Nulls inside an array are kept, since dropping one would shift the
                // elements after it.
                if (it->is_null()) continue;
                canonical_string(it.key(), out);
                out += ':';
                canonical_json(*it, out);
                out += ',';
            }
            out += '}';
            break;
    }
}

std::string canonical_json(const json& value) {
    std::string out;
    canonical_json(value, out);
    return out;
}

// The three parts stand in the order in which outranks compares them; outranks builds the texts
// only on a tie.
Rank entry_rank(const json& entry, bool tombstone) {
    return {time_of(entry, "u"), tombstone, canonical_json(entry)};
}

namespace {

// Whether the incoming version outranks the local one; the canonical texts only when u and flag tie.
bool outranks(const json& incoming, bool in_tomb, const json& local, bool local_tomb) {
    const auto a = time_of(incoming, "u"), b = time_of(local, "u");
    if (a != b) return a > b;
    // With equal stamps the tombstone wins, so a removal beats an edit stamped with the same
    // millisecond.
    if (in_tomb != local_tomb) return in_tomb;
    // The same version as it stands (the usual case when a snapshot is merged again): equal texts.
    if (same_value(incoming, local)) return false;
    // The comparison is strict, so equal texts keep the local version. Otherwise the higher text
    // wins whichever side it came from, and two devices that merge each other's versions settle on
    // the same one.
    return canonical_json(incoming) > canonical_json(local);
}

}  // namespace

// Keeps one version per id across `items` and `gone`, and returns whether the document changed.
// The incoming entry must have an id: entries without one all compare as the same empty id and
// would replace each other.
bool merge_entry(ListDoc& doc, json incoming, bool tombstone) {
    const std::string id = id_of(incoming);
    auto find = [&](std::vector<json>& list) {
        return std::find_if(list.begin(), list.end(), [&](const json& e) { return id_view(e) == id; });
    };
    std::vector<json>* where = &doc.items;
    auto found = find(doc.items);
    if (found == doc.items.end()) {
        where = &doc.gone;
        found = find(doc.gone);
    }
    std::vector<json>& target = tombstone ? doc.gone : doc.items;
    if (found == where->end()) {
        target.push_back(std::move(incoming));
        return true;
    }
    // The version found may be in the other list. A winning tombstone thus takes an item out of
    // `items`, and an item with a newer `u` takes a tombstone out of `gone`.
    if (!outranks(incoming, tombstone, *found, where == &doc.gone)) return false;
    where->erase(found);
    // The old version is erased before this because push_back may reallocate the vector that
    // `found` points into. The winner lands at the end, so the order of the vector says nothing
    // about the order of the list; `c` does.
    target.push_back(std::move(incoming));
    return true;
}

// Adds to what `doc` already holds, entry by entry through merge_entry, so duplicate ids in the
// source collapse to the highest version. A source that is not an object, or a member that is not
// an array, adds nothing.
void read_doc(const json& source, std::string_view member, bool tombstones, ListDoc& doc) {
    if (!source.is_object()) return;
    auto it = source.find(std::string(member));
    if (it == source.end() || !it->is_array()) return;
    for (const auto& e : *it) {
        // An entry without an id could not be matched in later merges, so it is dropped here.
        if (!e.is_object() || id_of(e).empty()) continue;
        merge_entry(doc, e, tombstones);
    }
}

namespace {

// The local version that merge_entry would compare against, by id: the first of `items`, else the first of
// `gone`. Built for one merge of a document and built again after every change it makes, so it never
// outlives the entries it points into.
class LocalVersions {
public:
    explicit LocalVersions(const ListDoc& doc) { rebuild(doc); }
    void rebuild(const ListDoc& doc) {
        by_id_.clear();
        // try_emplace keeps the first entry for an id, so an item hides a tombstone with the same
        // id, just as the search in merge_entry looks through `items` first. The keys are views
        // into the entries' own id strings.
        for (const auto& e : doc.items) by_id_.try_emplace(id_view(e), &e, false);
        for (const auto& e : doc.gone) by_id_.try_emplace(id_view(e), &e, true);
    }
    // Whether merging the entry would change nothing: the local version is as high or higher.
    bool holds(const json& incoming, bool tombstone) const {
        // An id that is not in the index yields false, which sends a new entry on to merge_entry.
        auto it = by_id_.find(id_view(incoming));
        return it != by_id_.end() && !outranks(incoming, tombstone, *it->second.first, it->second.second);
    }

private:
    std::unordered_map<std::string_view, std::pair<const json*, bool>> by_id_;
};

}  // namespace

// Merges a whole document and returns how many versions were taken in. The index lets the entries
// that change nothing be skipped by one lookup each, instead of a search through both lists.
std::size_t merge_doc(ListDoc& local, const ListDoc& incoming, std::uint64_t now) {
    std::size_t changed = 0;
    LocalVersions versions(local);
    auto merge = [&](const json& entry, bool tombstone) {
        if (versions.holds(entry, tombstone)) return;
        if (!merge_entry(local, entry, tombstone)) return;
        ++changed;
        // merge_entry has erased or added entries, so the views and pointers in the index may
        // dangle and must not be used again before this.
        versions.rebuild(local);
    };
    for (const auto& item : incoming.items) merge(item, false);
    // Expired tombstones are left out; otherwise an old snapshot would bring back the ones that
    // prune has already dropped here.
    for (const auto& t : incoming.gone)
        if (!older_than(time_of(t, "u"), keep_tombstone_ms, now)) merge(t, true);
    return changed;
}

// Ages tombstones in two steps: past keep_tombstone_ms the whole entry goes, and past keep_item_ms
// only the archived copy under `it` goes.
void prune(ListDoc& doc, std::uint64_t now) {
    std::erase_if(doc.gone, [&](const json& t) { return older_than(time_of(t, "u"), keep_tombstone_ms, now); });
    // `u` stays as it was, so the shorter tombstone ties with the full one. For one made by
    // `tombstone`, the text without `it` is the higher, because "u" sorts after "it"; merging the
    // full version again therefore does not bring the copy back.
    for (auto& t : doc.gone)
        if (t.is_object() && older_than(time_of(t, "u"), keep_item_ms, now)) t.erase("it");
}

// Compares ids, stamps and which list each entry is in, whatever the order of the vectors.
// Contents are not compared, so a copy stripped by prune does not count as a difference.
bool same_state(const ListDoc& a, const ListDoc& b) {
    using State = std::tuple<std::string, std::uint64_t, bool>;
    auto states = [](const ListDoc& d) {
        std::vector<State> out;
        out.reserve(d.items.size() + d.gone.size());
        for (const auto& e : d.items) out.emplace_back(id_of(e), time_of(e, "u"), false);
        for (const auto& e : d.gone) out.emplace_back(id_of(e), time_of(e, "u"), true);
        std::sort(out.begin(), out.end());
        return out;
    };
    return states(a) == states(b);
}

json doc_to_json(const ListDoc& doc) {
    json out = json::object();
    out["items"] = json(doc.items);
    out["gone"] = json(doc.gone);
    return out;
}

// Both members go into one document through the same merge, so an id found in both `items` and
// `gone` ends up only in the list of its higher version.
ListDoc doc_from_json(const json& source) {
    ListDoc doc;
    read_doc(source, "items", false, doc);
    read_doc(source, "gone", true, doc);
    return doc;
}

// --- the user's edits ------------------------------------------------------------------------------

json stored_number(double value) {
    if (!std::isfinite(value)) return nullptr;
    if (value == std::trunc(value) && std::fabs(value) < 1e15) {
        if (value >= 0) return static_cast<std::uint64_t>(value);  // negative zero too
        return static_cast<std::int64_t>(value);
    }
    return value;
}

// Makes the key by which add_shop recognises the same product; it is compared, not shown.
// Lower-casing uses the root locale so that the key does not depend on the device's language. "
// Мёд  Липовый " gives "мед липовый".
std::string name_key(std::string_view text) {
    icu::UnicodeString lower = unicode(trim(text));
    lower.toLower(icu::Locale::getRoot());
    icu::UnicodeString out;
    bool gap = false;
    for (int32_t i = 0; i < lower.length();) {
        UChar32 c = lower.char32At(i);
        // A character outside the basic plane takes two UTF-16 units, so the step depends on the
        // character.
        i += U16_LENGTH(c);
        if (u_isUWhiteSpace(c)) {
            gap = true;
            continue;
        }
        // A run of white space is written as one space, and only once a visible character follows
        // it, so the key cannot end in a space.
        if (gap && !out.isEmpty()) out.append(static_cast<UChar32>(0x20));
        gap = false;
        // Treats ё as е, so either spelling finds the item. The text is lower case by now, so the
        // capital letter is covered too.
        out.append(c == 0x451 ? static_cast<UChar32>(0x435) : c);
    }
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

// Upper-cases the first code point and copies the remaining bytes untouched. If the text starts
// with broken UTF-8 it is returned as it is.
std::string capitalize_first(std::string_view text) {
    if (text.empty()) return {};
    int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    if (c < 0) return std::string(text);
    // The upper case can be longer than one character (ß becomes SS), so it is taken as a string.
    icu::UnicodeString first(c);
    first.toUpper(icu::Locale::getRoot());
    std::string out;
    first.toUTF8String(out);
    out.append(text.substr(static_cast<std::size_t>(i)));
    return out;
}

// Gives the item a `c` above every other in the list, so it sorts last even when the clock has
// gone back: with a largest `c` of 1000 and now = 900 it gets 1001. `u` is plainly `now`, which
// suits an item whose id is new and has no earlier version to beat.
void insert_item(std::vector<json>& items, json item, std::uint64_t now) {
    std::uint64_t c = now;
    if (!items.empty()) {
        std::uint64_t largest = 0;
        for (const auto& e : items) largest = std::max(largest, time_of(e, "c"));
        c = std::max(now, plus_one(largest));
    }
    item["c"] = c;
    item["u"] = now;
    items.push_back(std::move(item));
}

// Raises `u` above its old value even if the clock is behind: u = 1000 and now = 900 gives 1001.
// Without that the edit could lose to the version it was made from when lists are merged.
void touch(json& item, std::uint64_t now) {
    item["u"] = std::max(now, plus_one(time_of(item, "u")));
}

// Builds what stands in `gone` for a removed item. Its stamp is above the item's own, so it also
// wins on devices that still hold the item.
json tombstone(const json& item, std::uint64_t now, bool archived) {
    json t = json::object();
    t["id"] = id_of(item);
    t["u"] = std::max(now, plus_one(time_of(item, "u")));
    if (archived) {
        // The copy keeps the id and the user's members; the two stamps are left out, since the
        // tombstone has its own `u`.
        json copy = item.is_object() ? item : json::object();
        copy.erase("c");
        copy.erase("u");
        t["arch"] = true;
        t["it"] = std::move(copy);
    }
    return t;
}

// Adds to an open item with the same name key, or makes a new one; false means the name was blank.
// A quantity that is not positive counts as 1 and a negative price means none was given: an item
// with qty 2 added again with qty 0 becomes 3 and keeps its price.
bool add_shop(std::vector<json>& items, std::string_view name, double qty, double price, std::uint64_t now) {
    const std::string trimmed = trim(name);
    if (trimmed.empty()) return false;
    const std::string key = name_key(trimmed);
    const double add = qty > 0 ? qty : 1;
    for (auto& item : items) {
        // Done items are passed over, so adding a bought product again starts a new entry rather
        // than changing the ticked one.
        if (done_of(item) || name_key(text_member(item, "name")) != key) continue;
        const auto q = item.find("qty");
        const double current = q != item.end() && q->is_number() ? q->get<double>() : 1;
        item["qty"] = stored_number(current + add);
        if (price >= 0) item["price"] = stored_number(price);
        touch(item, now);
        return true;
    }
    json item = json::object();
    item["id"] = new_id();
    item["name"] = capitalize_first(trimmed);
    item["qty"] = stored_number(add);
    item["price"] = stored_number(price >= 0 ? price : -1);
    item["done"] = false;
    insert_item(items, std::move(item), now);
    return true;
}

bool add_task(std::vector<json>& items, std::string_view text, std::string_view g, std::uint64_t now) {
    const std::string trimmed = trim(text);
    if (trimmed.empty()) return false;
    json item = json::object();
    item["id"] = new_id();
    item["text"] = capitalize_first(trimmed);
    item["done"] = false;
    // A blank heading is not stored; regroup and clear_done read a missing `g` as the empty
    // heading.
    if (std::string heading = trim(g); !heading.empty()) item["g"] = std::move(heading);
    insert_item(items, std::move(item), now);
    return true;
}

// `doneAt` is present only while the item is done. An unknown id changes nothing and returns
// false.
bool toggle(std::vector<json>& items, std::string_view id, std::uint64_t now) {
    json* item = find_item(items, id);
    if (!item) return false;
    if (done_of(*item)) {
        (*item)["done"] = false;
        item->erase("doneAt");
    } else {
        (*item)["done"] = true;
        (*item)["doneAt"] = now;
    }
    touch(*item, now);
    return true;
}

// Takes only name, text, qty and price from the patch. A blank text or a member of the wrong type
// leaves the old value, and any other member is ignored, so a whole op can serve as the patch.
bool update(std::vector<json>& items, std::string_view id, const json& patch, std::uint64_t now) {
    json* item = find_item(items, id);
    if (!item) return false;
    // Kept to tell whether the patch changed anything. Without that check an edit that repeats the
    // old values would still raise `u` and be stored as a change.
    const json before = *item;
    const json& p = patch.is_object() ? patch : json::object();
    for (const char* member : {"name", "text"}) {
        auto it = p.find(member);
        if (it == p.end() || !it->is_string()) continue;
        if (std::string t = trim(it->get_ref<const std::string&>()); !t.empty()) (*item)[member] = std::move(t);
    }
    if (auto q = p.find("qty"); q != p.end() && q->is_number()) {
        const double v = q->get<double>();
        (*item)["qty"] = stored_number(v > 0 ? v : 1);
    }
    if (auto pr = p.find("price"); pr != p.end() && pr->is_number()) {
        const double v = pr->get<double>();
        (*item)["price"] = stored_number(v >= 0 ? v : -1);
    }
    if (same_value(*item, before)) return false;
    touch(*item, now);
    return true;
}

bool remove(ListDoc& doc, std::string_view id, std::uint64_t now) {
    auto it = std::find_if(doc.items.begin(), doc.items.end(), [&](const json& e) { return id_view(e) == id; });
    if (it == doc.items.end()) return false;
    // Built before the erase, which ends the life of the item `it` points to. This tombstone
    // carries no archived copy, unlike those of clear_done.
    json gone = tombstone(*it, now, false);
    doc.items.erase(it);
    doc.gone.push_back(std::move(gone));
    return true;
}

// Without `g` every done item goes; with an empty `g` only the done items that have no heading.
// The return value is the number moved to `gone`.
std::size_t clear_done(ListDoc& doc, const std::optional<std::string>& g, std::uint64_t now) {
    const std::optional<std::string> heading = g ? std::optional<std::string>(trim(*g)) : std::nullopt;
    std::vector<json> kept, cleared;
    for (auto& item : doc.items) {
        // Decided before the item is moved from on the next line.
        const bool goes = done_of(item) && (!heading || trim(text_member(item, "g")) == *heading);
        (goes ? cleared : kept).push_back(std::move(item));
    }
    doc.items = std::move(kept);
    for (const auto& item : cleared) doc.gone.push_back(tombstone(item, now, true));
    return cleared.size();
}

// An empty `from` selects the tasks without a heading, and an empty `to` takes the heading away.
// Done tasks are moved along with the open ones.
std::size_t regroup(std::vector<json>& items, std::string_view from, std::string_view to, std::uint64_t now) {
    const std::string f = trim(from), t = trim(to);
    if (f == t) return 0;
    std::size_t count = 0;
    for (auto& item : items) {
        if (!item.is_object() || trim(text_member(item, "g")) != f) continue;
        if (t.empty()) item.erase("g");
        else item["g"] = t;
        touch(item, now);
        ++count;
    }
    return count;
}

}  // namespace drelt::core::listdata
