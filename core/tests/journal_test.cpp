/*
 * Checks a log writer at two levels: its text functions on plain strings, and whole journals on
 * real files in temporary folders. The file tests share a fixture that hands the journal a clock
 * and an error sink, so stamps are predictable and lines meant for standard error land in a
 * vector. Trimming of the error file hangs on the first line a journal writes, so old contents
 * must be in place before that call.
 */
#include "drelt/core/base/journal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using namespace drelt::core;
using namespace drelt::core::test;
namespace fs = std::filesystem;
using std::chrono::system_clock;

// Runs a test under a fixed time zone, given as a POSIX TZ text so no tz database is needed.
class FixedZone {
public:
    // env_ is set before the body runs, so tzset() already reads the new zone.
    explicit FixedZone(const char* tz) : env_("TZ", std::string(tz)) { tzset(); }
    ~FixedZone() { tzset(); }

private:
    ScopedEnv env_;
};

// Reads the fields as UTC through timegm, so the moment does not depend on the zone a test has
// set. The tm counts years from 1900 and months from 0: March 2026 goes in as 126 and 2.
system_clock::time_point at(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return system_clock::from_time_t(timegm(&tm));
}

// With the name or the server missing the text stays as it is. The server part takes in a trailing
// dot and a port, but a port is digits alone: of :12a the 12 goes and the a stays.
TEST(JournalMask, MasksUserRoomAndAliasIdentifiers) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"пишет @alice:example.org в !abc:srv.ru:8448 сейчас", "пишет @… в !… сейчас"},
        {"алиас #room:example.org, дальше", "алиас #…, дальше"},
        {"сервер с точкой @a:b.c. конец", "сервер с точкой @… конец"},
        {"@:example.org", "@:example.org"},
        {"конец @alice:", "конец @alice:"},
        {"просто @alice", "просто @alice"},
        {"@alice:example.org:", "@…:"},
        {"@alice:example.org:12a", "@…a"},
        {"x@alice:example.org", "x@…"},
        {"$event:example.org остаётся", "$event:example.org остаётся"},
        {"@a_b.c=d/e+f-g:s-1.x", "@…"},
        {"@@bob:srv", "@@…"},
        {"!", "!"},
        // Server-made room ids and some user ids are mixed-case, and so are server names as typed.
        {"комната !AbCdEf:Example.ORG открыта", "комната !… открыта"},
        {"от @MixedCase:Srv", "от @…"},
    };
    for (const auto& c : cases) EXPECT_EQ(journal::mask(c.text), c.want) << c.text;
}

// POSIX offsets count westward, so MSK-3 is three hours ahead of UTC. Moments before 1970 are
// raised to zero before the zone is applied, hence 03:00:00 for one second before the epoch.
// Milliseconds are cut off, not rounded.
TEST(JournalNowText, FormatsLocalTimeAndClampsBefore1970) {
    struct Case {
        const char* tz;
        system_clock::time_point moment;
        const char* want;
    } cases[] = {
        {"UTC0", at(2026, 3, 4, 5, 6, 7), "2026-03-04 05:06:07"},
        {"MSK-3", at(2026, 12, 31, 22, 30, 0), "2027-01-01 01:30:00"},
        {"UTC0", system_clock::from_time_t(-86400 * 400), "1970-01-01 00:00:00"},
        {"MSK-3", system_clock::from_time_t(-1), "1970-01-01 03:00:00"},
        {"UTC0", at(2026, 1, 2, 3, 4, 5) + std::chrono::milliseconds(999), "2026-01-02 03:04:05"},
    };
    for (const auto& c : cases) {
        FixedZone zone(c.tz);
        EXPECT_EQ(journal::now_text(c.moment), c.want) << c.tz;
    }
}

// The first ten bytes are compared with the cut-off as text. A line dated on the cut-off stays, a
// line under ten bytes goes, and the undated note stays because N sorts after the digit 2.
TEST(JournalRecentLines, KeepsLinesFromTheCutOffOn) {
    const std::string text =
        "2026-01-01 00:00:00 ! old\r\n"
        "2026-02-01 00:00:00 ! on the day\n"
        "short\n"
        "\n"
        "Note without a date\n"
        "2026-03-01 00:00:00 ! newer\n";
    std::vector<std::string> want = {"2026-02-01 00:00:00 ! on the day", "Note without a date",
                                     "2026-03-01 00:00:00 ! newer"};
    EXPECT_EQ(journal::recent_lines(text, "2026-02-01"), want);
    // The 10th byte inside a two-byte letter: the line is left out.
    EXPECT_TRUE(journal::recent_lines("123456789\xd0\xb6 x\n", "0000-00-00").empty());
    EXPECT_EQ(journal::recent_lines("2026-05-05 no end", "2026-01-01"),
              std::vector<std::string>{"2026-05-05 no end"});
}

// The journal keeps lambdas that point back here, so it must not outlive the fixture. They read
// now at each call, so a test may move the clock after the journal is made.
struct JournalFiles : ::testing::Test {
    TempDir tmp;
    fs::path folder = tmp.path() / "journal";
    system_clock::time_point now = at(2026, 6, 15, 12, 0, 0);
    std::vector<std::string> err_lines;
    FixedZone zone{"UTC0"};

    journal::Journal make() {
        return journal::Journal(
            folder, [this] { return now; }, [this](std::string_view l) { err_lines.emplace_back(l); });
    }
    std::string file(const char* name) { return read_file(folder / name); }
};

TEST_F(JournalFiles, ErrorLinesGoToBothFilesInformationOnlyToTheJournal) {
    auto j = make();
    j.write(false, "сведения от @bob:srv.ru");
    j.write(true, "сбой");
    EXPECT_EQ(file("journal.log"), "2026-06-15 12:00:00 сведения от @…\n2026-06-15 12:00:00 ! сбой\n");
    EXPECT_EQ(file("errors.log"), "2026-06-15 12:00:00 ! сбой\n");
    EXPECT_EQ(err_lines, (std::vector<std::string>{"drelt: сведения от @…\n", "drelt: ! сбой\n"}));
}

TEST_F(JournalFiles, OutsideTextCannotForgeALine) {
    auto j = make();
    // Both line ends become two-character escapes, so one write stays one line and the date inside
    // the text cannot land at a line start, where trimming looks for dates.
    j.write(true, "сервер ответил: плохо\n2020-01-01 00:00:00 ! подделка\r\nещё");
    const std::string want =
        "2026-06-15 12:00:00 ! сервер ответил: плохо\\n2020-01-01 00:00:00 ! подделка\\r\\nещё\n";
    EXPECT_EQ(file("journal.log"), want);
    EXPECT_EQ(file("errors.log"), want);
    EXPECT_EQ(err_lines.at(0), "drelt: ! сервер ответил: плохо\\n2020-01-01 00:00:00 ! подделка\\r\\nещё\n");
}

TEST_F(JournalFiles, RotatesBeforeALineWouldPassOneMebibyte) {
    write_file(folder / "journal.log", std::string(1'048'500, 'x'));
    // Replaced by the rotation: afterwards journal.1.log has the size of the full journal, not
    // these 14 bytes.
    write_file(folder / "journal.1.log", "older rotation");
    {
        auto j = make();
        j.write(false, std::string(55, 'a'));  // 19 + 1 + 55 + 1 = 76 bytes: exactly at the limit
        EXPECT_EQ(fs::file_size(folder / "journal.log"), 1'048'576u);
        j.write(false, std::string(79, 'b'));  // 100 bytes: rotation first
    }
    EXPECT_EQ(fs::file_size(folder / "journal.1.log"), 1'048'576u);
    EXPECT_EQ(file("journal.log"), "2026-06-15 12:00:00 " + std::string(79, 'b') + "\n");
}

TEST_F(JournalFiles, ALineLongerThanTheLimitRotatesEveryTime) {
    auto j = make();
    const std::string huge(1'048'600, 'h');
    j.write(false, huge);
    j.write(false, "после");
    EXPECT_EQ(file("journal.log"), "2026-06-15 12:00:00 после\n");
    // The long line is stored whole: 19 bytes of stamp, a space, the text and a line feed. It
    // passes the limit by itself, so even a short line after it rotates first.
    EXPECT_EQ(fs::file_size(folder / "journal.1.log"), 20 + huge.size() + 1);
}

TEST_F(JournalFiles, TrimsTheErrorFileOncePerRun) {
    const std::string old = "2026-05-15 23:59:59 ! старое\n";  // the cut-off is 2026-05-16
    const std::string kept = "2026-05-16 00:00:00 ! на границе\n";
    struct Case {
        std::string name;
        std::string before;
        std::string after;  // before the new line is appended
    } cases[] = {
        {"all older than 30 days", old + old, ""},
        {"recent lines untouched", kept + kept, kept + kept},
        {"last line gets its line feed", kept + "2026-06-01 10:00:00 ! без конца",
         kept + "2026-06-01 10:00:00 ! без конца\n"},
        {"undated line kept, short dropped", "ой\nNot a date at all\n" + old, "Not a date at all\n"},
        {"crlf ends become lf", "2026-06-01 10:00:00 ! a\r\n", "2026-06-01 10:00:00 ! a\n"},
    };
    // Trimming happens once per journal object, so each case needs a fresh folder and a new
    // journal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        write_file(folder / "errors.log", c.before);
        auto j = make();
        // An information line does not go into errors.log, yet as the first line of the run it
        // sets off the trimming.
        j.write(false, "первая строка");
        EXPECT_EQ(file("errors.log"), c.after);
        // Later lines of the same run do not trim again, even when the clock moves on a year.
        now += std::chrono::hours(24 * 365);
        // With the clock in June 2027 a second trimming would drop the lines dated 2026, so their
        // survival shows there was none.
        j.write(true, "x");
        EXPECT_EQ(file("errors.log"), c.after + "2027-06-15 12:00:00 ! x\n");
        now -= std::chrono::hours(24 * 365);
    }
}

TEST_F(JournalFiles, UnchangedErrorFileIsNotRewritten) {
    const std::string kept = "2026-06-01 10:00:00 ! a\n2026-06-02 10:00:00 ! b\n";
    write_file(folder / "errors.log", kept);
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(folder / "errors.log", stamp);
    auto j = make();
    j.write(false, "info");
    EXPECT_EQ(fs::last_write_time(folder / "errors.log"), stamp);
}

// Each line takes 22 + 300'000 + 1 bytes, so five make 1'500'115 and pass one mebibyte though none
// is older than 30 days. The three newest stay as whole lines, 900'069 bytes.
TEST_F(JournalFiles, OverOneMebibyteOfRecentErrorsKeepsTheNewerHalf) {
    std::string before;
    std::vector<std::string> lines;
    for (int i = 0; i < 5; ++i) {
        lines.push_back("2026-06-0" + std::to_string(i + 1) + " 00:00:00 ! " + std::string(300'000, 'a' + i));
        before += lines.back() + "\n";
    }
    write_file(folder / "errors.log", before);
    auto j = make();
    j.write(false, "info");
    EXPECT_EQ(file("errors.log"), lines[2] + "\n" + lines[3] + "\n" + lines[4] + "\n");
}

TEST_F(JournalFiles, ErrorFileThatIsNotUtf8IsLeftAlone) {
    // The bytes ff and fe cannot occur in UTF-8. By its date this line would be trimmed, but a
    // file that does not decode is kept and still appended to.
    const std::string bad = "2020-01-01 00:00:00 ! \xff\xfe\n";
    write_file(folder / "errors.log", bad);
    auto j = make();
    j.write(true, "x");
    EXPECT_EQ(file("errors.log"), bad + "2026-06-15 12:00:00 ! x\n");
}

TEST_F(JournalFiles, UnwritableFolderStillPrintsToStandardError) {
    // No folder can be created below a plain file, so file writing fails here whatever the user's
    // permissions.
    write_file(tmp.path() / "blocker", "a file where the folder should be");
    journal::Journal j(
        tmp.path() / "blocker" / "journal", [this] { return now; },
        [this](std::string_view l) { err_lines.emplace_back(l); });
    j.write(true, "всё равно видно");
    j.write(false, "и это");
    EXPECT_EQ(err_lines.size(), 2u);
}

TEST(JournalNoDataFolder, WritesStandardErrorOnlyAndNothingRelative) {
    TempDir cwd;
    const fs::path before = fs::current_path();
    // A file written by a relative path would show up in this empty folder.
    fs::current_path(cwd.path());
    std::vector<std::string> out;
    {
        journal::Journal j({}, system_clock::now, [&](std::string_view l) { out.emplace_back(l); });
        j.write(true, "без папки");
    }
    // The current folder belongs to the whole process, so it is put back before cwd goes out of
    // scope.
    fs::current_path(before);
    EXPECT_EQ(out, std::vector<std::string>{"drelt: ! без папки\n"});
    EXPECT_TRUE(fs::is_empty(cwd.path()));
}

TEST(JournalPage, SayAndOopsKeepTheFirst400Characters) {
    const std::size_t mark = journal_mark();
    std::string long_line;
    // The limit counts characters, not bytes: each letter takes two, so the 400 kept are 800
    // bytes. The substr(20) below skips the stamp and its space.
    for (int i = 0; i < 450; ++i) long_line += "ж";
    journal::say(long_line);
    journal::oops("интерфейс: сбой");
    auto lines = journal_lines_since(mark);
    ASSERT_EQ(lines.size(), 2u);
    std::string want;
    for (int i = 0; i < 400; ++i) want += "ж";
    EXPECT_EQ(lines[0].substr(20), want);
    EXPECT_EQ(lines[1].substr(20), "! интерфейс: сбой");
}

}  // namespace
