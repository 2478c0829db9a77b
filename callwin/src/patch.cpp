// The patterns are written against the minified bundle (any identifiers, exact punctuation); what they find
// is rebuilt from the captured identifiers. Matching runs on bytes: the identifiers are ASCII, and byte
// offsets stay valid for the splicing that follows.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "patch.h"

#include <pcre2.h>

#include <stdexcept>

#include "lines.h"

namespace patch {

// Owns one compiled PCRE2 expression and frees it in the destructor; copying is deleted because
// two owners would free the same code twice.
class Pattern {
public:
    explicit Pattern(std::string_view text) {
        int error = 0;
        PCRE2_SIZE at = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, &error, &at, nullptr);
        // The patterns are constants of the program, so one that does not compile is a programming
        // mistake: it is thrown, not journalled like a place missing from the bundle.
        if (!code_) throw std::logic_error("a bundle pattern does not compile");
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // without JIT it still matches, only slower
        groups_ = 0;
        // The group count sizes every Captures, so c[g] exists for each group of the pattern even
        // when that group took no part.
        pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &groups_);
    }
    ~Pattern() { pcre2_code_free(code_); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The search begins at start, but the offsets count from the beginning of text, so they serve
    // directly as the next start or for splicing.
    std::optional<Captures> match(std::string_view text, size_t start) const {
        if (start > text.size()) return std::nullopt;
        pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0,
                                   data, nullptr);
        std::optional<Captures> out;
        // pcre2_match() returns the highest captured group number plus one, or a negative code; no
        // match and a matching error therefore both come out as nullopt.
        if (rc > 0) {
            // The vector holds pairs: group g starts at v[2g] and ends at v[2g+1]. It belongs to
            // data, so the offsets are copied out before data is freed.
            const PCRE2_SIZE* v = pcre2_get_ovector_pointer(data);
            Captures c(groups_ + 1);
            for (uint32_t g = 0; g <= groups_ && g < static_cast<uint32_t>(rc); ++g)
                if (v[2 * g] != PCRE2_UNSET) c[g] = {true, v[2 * g], v[2 * g + 1]};
            out = std::move(c);
        }
        pcre2_match_data_free(data);
        return out;
    }

private:
    pcre2_code* code_ = nullptr;
    uint32_t groups_ = 0;
};

// Matches a function's head up to and including its opening brace, so the end of the match is the
// first place inside the body. Group 1 is the local name bound to livekitRoom.
const Pattern& livekit_room_re() {
    static const Pattern p(
        R"(function [\w$]+\(\{url:[\w$]+,livekitRoom:([\w$]+),validIdentities:[\w$]+,muted:[\w$]+\}\)\{)");
    return p;
}

const Pattern& spotlight_re() {
    static const Pattern p(
        R"(children:([\w$]+)\.spotlight&&\(0,[\w$]+\.jsx\)\([\w$]+,\{className:[\w$]+\.slot,id:`spotlight`)");
    return p;
}

// Matches text such as "f(a,b,m.grid.length),[a,b,m.grid.length])". Groups 2 to 4 are the
// arguments and 5 to 7 their repetition in the list; the caller checks that they agree.
const Pattern& grid_length_re() {
    static const Pattern p(
        R"(([\w$]+)\(([\w$]+),([\w$]+),([\w$]+)\.grid\.length\),\[([\w$]+),([\w$]+),([\w$]+)\.grid\.length\]\))");
    return p;
}

// Matches text such as
// "children:m.grid.map(t=>(0,j.jsx)(C,{className:s.slot,id:t.id,model:t},t.id))". Group 2 is the
// callback's parameter, and groups 6 to 8 must repeat it.
const Pattern& grid_map_re() {
    static const Pattern p(
        R"(children:([\w$]+)\.grid\.map\(([\w$]+)=>\(0,([\w$]+)\.jsx\)\(([\w$]+),\{className:([\w$]+)\.slot,)"
        R"(id:([\w$]+)\.id,model:([\w$]+)\},([\w$]+)\.id\)\))");
    return p;
}

namespace {

// Skips UTF-8 continuation bytes (10xxxxxx): from the start of a two-byte character it moves on by
// 2. It advances at least one byte, which lets the retry loop end.
size_t next_character(std::string_view text, size_t at) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
}

bool pair_passes(std::string_view text, const Captures& c, int a, int b) {
    const Group& x = c.at(static_cast<size_t>(a));
    const Group& y = c.at(static_cast<size_t>(b));
    if (!x.set && !y.set) return true;
    if (x.set != y.set) return false;
    return text.substr(x.start, x.end - x.start) == text.substr(y.start, y.end - y.start);
}

const std::string kRoomMissing = "показ экрана: комната LiveKit в бандле не нашлась";
const std::string kGridMissing = "сетка звонка: раскладка в бандле не нашлась, показ экрана останется плавающим";
const std::string kGridDone = "сетка звонка: показ экрана — клеткой сетки";

std::string group(std::string_view text, const Captures& c, size_t g) {
    return std::string(text.substr(c[g].start, c[g].end - c[g].start));
}

// Grid patch on text; false (text untouched) when its places are not all found.
bool patch_grid(std::string& text) {
    // The three places are searched in order, each from the end of the one before, and nothing is
    // edited until all are found. A match beyond the distance limit gives the patch up; no later
    // one is tried.
    const auto spotlight = spotlight_re().match(text, 0);
    if (!spotlight) return false;
    const size_t spot_start = (*spotlight)[0].start, spot_end = (*spotlight)[0].end;
    const auto sizing = captures_with_equal_groups(grid_length_re(), text, spot_end, {{2, 5}, {3, 6}, {4, 7}});
    if (!sizing) return false;
    if (utf16_length(text, spot_end, (*sizing)[0].start) > 1500) return false;
    const auto children =
        captures_with_equal_groups(grid_map_re(), text, (*sizing)[0].end, {{2, 6}, {2, 7}, {2, 8}});
    if (!children) return false;
    if (utf16_length(text, (*sizing)[0].end, (*children)[0].start) > 400) return false;

    // "f(a,b,m.grid.length),[a,b,m.grid.length])" becomes
    // "f(a,b,m.grid.length+!!m.spotlight),[a,b,m.grid.length,!!m.spotlight])": three tiles and a
    // spotlight count as four, and the list changes when the spotlight comes or goes.
    const auto& s = *sizing;
    const std::string g2 = group(text, s, 2), g3 = group(text, s, 3), g4 = group(text, s, 4);
    const std::string sizing_text = group(text, s, 1) + "(" + g2 + "," + g3 + "," + g4 + ".grid.length+!!" + g4 +
                                    ".spotlight),[" + g2 + "," + g3 + "," + g4 + ".grid.length,!!" + g4 +
                                    ".spotlight])";
    const auto& m = *children;
    const std::string m1 = group(text, m, 1);
    // Drops the 9 characters of "children:", leaving the map call to be spread after the
    // spotlight's cell.
    const std::string rest = group(text, m, 0).substr(9);
    const std::string children_text = "children:[" + m1 + ".spotlight&&(0," + group(text, m, 3) + ".jsx)(" +
                                      group(text, m, 4) + ",{className:" + group(text, m, 5) +
                                      ".slot,id:`spotlight`,model:" + m1 + ".spotlight},`spotlight`),..." + rest +
                                      "]";
    // Back to front, so that the earlier offsets still hold.
    text.replace(m[0].start, m[0].end - m[0].start, children_text);
    text.replace(s[0].start, s[0].end - s[0].start, sizing_text);
    // The same 9 characters: "children:m.spotlight&&" becomes "children:!1&&m.spotlight&&", so the
    // old place no longer draws the spotlight that now has a cell.
    text.insert(spot_start + 9, "!1&&");
    return true;
}

}  // namespace

// The retry starts just after the refused match's start, not after its end, because a passing
// match may overlap the refused one.
std::optional<Captures> captures_with_equal_groups(const Pattern& re, std::string_view text, size_t start,
                                                   const std::vector<std::pair<int, int>>& pairs) {
    while (auto c = re.match(text, start)) {
        bool passes = true;
        for (auto [a, b] : pairs)
            if (!pair_passes(text, *c, a, b)) {
                passes = false;
                break;
            }
        if (passes) return c;
        start = next_character(text, (*c)[0].start);
    }
    return std::nullopt;
}

// Counts lead bytes only: one from 0xF0 up begins a four-byte character, which takes a surrogate
// pair. "aя😀" is 7 bytes and gives 1+1+2 = 4.
size_t utf16_length(std::string_view text, size_t from, size_t to) {
    size_t units = 0;
    for (size_t i = from; i < to && i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) == 0x80) continue;
        units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

std::string patch_call_bundle(std::string_view bundle, const Journal& journal) {
    std::string text = win::valid_utf8(bundle);
    if (auto room = livekit_room_re().match(text, 0)) {
        // Placed first in the body, the assignment runs on each call of the function, so the
        // window property follows the latest room. patch_grid() searches the changed text afresh,
        // so the shifted offsets do no harm.
        text.insert((*room)[0].end, "window.__dreltRoom=" + group(text, *room, 1) + ";");
    } else {
        journal(kRoomMissing);
    }
    journal(patch_grid(text) ? kGridDone : kGridMissing);
    return text;
}

}  // namespace patch
