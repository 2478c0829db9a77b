// The self-update against a local HTTPS repository (the fake service, behind the run's test CA): the
// version order, the check loop on an injected clock, and `update_now` on archives made at test time in
// a program folder of the test's own.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/base/update.hpp"
#include "drelt/matrix/http/http_client.hpp"
#include "shell/update.hpp"
#include "support.hpp"

namespace drelt::app {
namespace {

namespace fs = std::filesystem;
namespace http = matrix::http;
using core::test::read_file;
using core::test::ScopedEnv;
using core::test::TempDir;
using core::test::write_file;
using core::update::UpdateManifest;

// An unset variable gives a null pointer from getenv, which std::string must not be built from, so
// it becomes "". Unset and set-but-empty therefore look the same to callers, and UpdateRepo::SetUp
// skips on both.
std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// --- the repository -------------------------------------------------------------------------------------

// Each test process has addresses of its own: tests run in parallel against the one fake.

class Repo {
public:
    // The address joins a name and the process id: "loop" in process 4242 gives
    // ".../upd/loop-4242/repo/". The closing slash is needed because send appends the file name
    // directly.
    explicit Repo(const std::string& name)
        : base_(env_or_empty("DRELT_TEST_FAKE") + "/upd/" + name + "-" + std::to_string(::getpid()) + "/repo/") {}
    const std::string& url() const { return base_; }
    // The status travels in the x-status header beside the body. It is separate from the answer to
    // the upload itself, which send expects to be 200 whatever status is passed here.
    void put(const std::string& file, const std::string& body, int status = 200) {
        send("PUT", file, body, status);
    }
    void drop(const std::string& file) { send("DELETE", file, "", 200); }

private:
    // Each request gets an event loop and a client of its own and is run to its end before
    // returning, so the repository has taken the change by the time the caller goes on.
    // ASSERT_TRUE needs a function returning void, and it leaves only this function: the test
    // records the failure but its body continues.
    void send(const std::string& method, const std::string& file, const std::string& body, int status) {
        boost::asio::io_context io;
        http::HttpSettings settings;
        // Exactly the run's test CA is accepted here, given to the client directly instead of
        // through the environment variable that the fixture sets.
        settings.trust = http::TlsTrust::exactly({read_file(env_or_empty("DRELT_TEST_CA"))});
        auto client = http::HttpClient::create(io.get_executor(), settings);
        ASSERT_TRUE(client);
        http::HttpRequest request;
        request.method = method;
        request.url = base_ + file;
        request.body = body;
        request.headers = {{"x-status", std::to_string(status)}};
        auto answer = core::test::run(io, (*client)->perform(std::move(request)));
        ASSERT_TRUE(answer && answer->status == 200) << method << " " << file;
    }
    std::string base_;
};

// The environment variable is set by a member, so it is in place from the fixture's construction,
// before SetUp and the test body, and lasts until the fixture is destroyed.
class UpdateRepo : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from this function only. A derived SetUp that calls this one has to
        // test IsSkipped() before doing work of its own.
        if (env_or_empty("DRELT_TEST_FAKE").empty()) GTEST_SKIP() << "needs the fake service (scripts/test -L shell-desk)";
    }
    // The repository is trusted the way the program trusts the system's roots.
    ScopedEnv roots_{"SSL_CERT_FILE", env_or_empty("DRELT_TEST_CA")};
};

// The default digest has the right length but belongs to no archive, which is enough for tests
// that read the manifest and never download. The "extra" key is there so that each manifest also
// shows that unknown keys do not disturb the reader.
std::string manifest(const std::string& version, const std::string& linux_path = "rel/drelt.tar.gz",
                     const std::string& digest = std::string(64, 'a')) {
    return nlohmann::json{{"version", version}, {"linux", linux_path}, {"linux_sha256", digest}, {"extra", 1}}.dump();
}

// --- versions ---------------------------------------------------------------------------------------------

TEST(UpdateVersions, ComparedAgainstTheRunningVersion) {
    // Edge rules pinned against 0.1.11: whitespace around the text is dropped, also in multi-byte
    // UTF-8; leading zeros do not count, so 0.1.011 is equal and not newer; one more component
    // makes a version newer even when it is 0; a component too large for 64 bits makes the
    // candidate not newer. The second literal is split in two because a hex escape takes every hex
    // digit after it and would swallow the 0 of "0.1.12".
    const struct {
        const char* candidate;
        bool newer;
    } cases[] = {
        {" 0.1.12 ", true}, {"\xC2\xA0" "0.1.12\xE2\x80\x83", true}, {"0.1.11.0", true}, {"+0.2", true},
        {"v0.2", true},     {"0.1.11.1", true},   {"0.1.011", false},   {"0.1.11-beta", false},
        {"", false},        {"0..12", false},     {"0.1.11", false},    {"0.1.10", false},
        {"-9", false},    {"0.1.99999999999999999999", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::update::version_newer(c.candidate, "0.1.11"), c.newer) << "'" << c.candidate << "'";
}

TEST(UpdateVersions, ManifestNeedsItsVersion) {
    // A missing linux_sha256 is no error at this stage and reads as an empty string. update_now is
    // where an empty digest counts as a release without a Linux archive.
    auto m = core::update::read_manifest(R"({"version":"0.2","linux":"a.tar.gz","x":[1]})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->linux_path, "a.tar.gz");
    EXPECT_EQ(m->linux_sha256, "");
    auto missing = core::update::read_manifest(R"({"linux":"a.tar.gz"})");
    ASSERT_FALSE(missing);
    // The error has to name the missing key, so that the failure can be told from a body that is
    // no JSON object at all.
    EXPECT_NE(missing.error().find("version"), std::string::npos);
    EXPECT_FALSE(core::update::read_manifest("[1]"));
    EXPECT_FALSE(core::update::read_manifest("not json"));
}

// --- the check loop ---------------------------------------------------------------------------------------

TEST_F(UpdateRepo, CheckLoopAnnouncesEachNewReleaseOnceAndOneLinePerFailureStreak) {
    Repo repo("loop");
    // What the repository holds before each check, by round.
    std::vector<std::function<void()>> rounds = {
        [&] { repo.put("latest.json", manifest("0.1.12")); },
        [] {},
        [&] { repo.put("latest.json", manifest("0.1.13")); },
        [&] { repo.put("latest.json", manifest("0.1.11")); },
        [&] { repo.drop("latest.json"); },
    };
    // With the dropped file of round 4, these nine idle rounds make ten failing checks in a row,
    // rounds 4 to 13. Round 14 then fails in another way and round 15 recovers, 16 rounds in
    // total.
    for (int i = 0; i < 9; ++i) rounds.push_back([] {});
    rounds.push_back([&] { repo.put("latest.json", R"({"linux":"x"})"); });  // answers, but is no manifest
    // The recovery offers 0.1.13 again, already announced in round 2. It must end the failure
    // streak without announcing that version a second time.
    rounds.push_back([&] { repo.put("latest.json", manifest("0.1.13")); });
    const int total = static_cast<int>(rounds.size());

    // The number of sleeps doubles as the round counter: the first check runs after one sleep and
    // uses rounds[0]. This relies on the loop sleeping before every check; a check before the
    // first sleep would index far outside the vector.
    std::vector<std::chrono::seconds> slept;
    std::vector<std::string> events;
    update::Releases kept;
    update::LoopDeps deps;
    deps.sleep = [&](std::chrono::seconds s) { slept.push_back(s); };
    deps.check = [&]() -> Result<std::optional<UpdateManifest>, std::string> {
        rounds[slept.size() - 1]();
        // The running version is fixed at 0.1.11, so 0.1.12 and 0.1.13 count as new and the 0.1.11
        // of round 3 does not.
        return core::test::run(core::update::check_update(repo.url(), "0.1.11"));
    };
    // The loop passes a newer manifest on to Releases, which keeps it and decides whether to emit.
    // The event is stored as its name and its JSON payload, hence the quotes in the expected text
    // `update "0.1.12"`.
    deps.on_new = [&](UpdateManifest m) {
        kept.on_new_version(std::move(m), [&](std::string_view name, std::string payload) {
            events.push_back(std::string(name) + " " + payload);
        });
    };
    // The mark is taken before the loop starts, so that only lines written by this loop are
    // counted below.
    const std::size_t mark = core::test::journal_mark();
    update::check_loop(deps, total);

    ASSERT_EQ(slept.size(), static_cast<std::size_t>(total));
    // The first check comes 15 seconds after the start and the others 300 seconds apart. Failures
    // do not change the interval: the failing rounds 4 to 14 are covered by the same expectation.
    EXPECT_EQ(slept.front(), std::chrono::seconds(15));
    for (std::size_t i = 1; i < slept.size(); ++i) EXPECT_EQ(slept[i], std::chrono::seconds(300));
    EXPECT_EQ(events, (std::vector<std::string>{"update \"0.1.12\"", "update \"0.1.13\""}));
    EXPECT_EQ(kept.info(), "0.1.13") << "a release not newer leaves the kept one";

    int failed = 0, again = 0, found = 0;
    for (const auto& line : core::test::journal_lines_since(mark)) {
        // Each comparison adds 0 or 1, so a line counts at most once for each phrase. The counts
        // would show a repeated line as well as a missing one.
        failed += line.find("обновление: не узнали о новой версии — ") != std::string::npos;
        again += line.find("обновление: сервер снова отвечает") != std::string::npos;
        found += line.find("обновление: есть версия ") != std::string::npos;
    }
    EXPECT_EQ(failed, 1) << "ten failures, then a manifest without version: one streak";
    EXPECT_EQ(again, 1);
    EXPECT_EQ(found, 2);
}

// --- update_now ---------------------------------------------------------------------------------------

struct Entry {
    // The tests fill this struct by position, so the order of the fields matters: name, body,
    // type, target, mode. The body is written for plain files only, and the target is read for
    // links and hard links only.
    std::string name;
    std::string body;
    enum Type { file, folder, link, hardlink } type = file;
    std::string target;  // of a link or a hard link
    // Folders ignore this value; tar_gz gives them 0755.
    int mode = 0644;
};

// The archive is written to a file in a temporary folder and read back as bytes. The bytes are
// read before the folder's destructor removes it, so nothing stays on disk.
std::string tar_gz(const std::vector<Entry>& entries) {
    TempDir tmp;
    const fs::path out = tmp.path() / "a.tar.gz";
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, out.c_str());
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.type == Entry::folder ? 0755 : e.mode);
        if (e.type == Entry::folder) {
            archive_entry_set_filetype(entry, AE_IFDIR);
        } else if (e.type == Entry::link) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.target.c_str());
        } else if (e.type == Entry::hardlink) {
            // A hard link is stored as a regular entry that names its target. It gets no size and
            // no data of its own, since the content belongs to the file it points to.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.target.c_str());
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size has to be set before the header is written, because a tar header carries it
            // ahead of the data. It must equal the number of bytes written after it.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.body.size()));
        }
        archive_write_header(a, entry);
        if (e.type == Entry::file) archive_write_data(a, e.body.data(), e.body.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes the gzip stream. Reading the file before
    // this would give a truncated archive.
    archive_write_close(a);
    archive_write_free(a);
    return read_file(out);
}

// The buffer fits the largest digest OpenSSL offers, and len says how much was filled: 32 bytes
// for SHA-256, so 64 hex digits. That is the length DigestMustMatch cuts to 63 and extends to 65.
std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return core::lib::hex_encode(std::span<const std::uint8_t>(md, len));
}

// The new program: it notes its arguments beside itself.
const std::string kNewProgram = "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/ran\"\n";

// Tests change entries by position: index 1 is Drelt/a.txt and index 4 is Drelt/drelt, so a new
// entry belongs at the end. The lib folder has no counterpart in the old program, which makes it
// the one entry with nothing to set aside.
std::vector<Entry> good_release() {
    return {{"Drelt", "", Entry::folder},
            {"Drelt/a.txt", "new a"},
            {"Drelt/b.txt", "new b"},
            {"Drelt/c.txt", "new c"},
            {"Drelt/drelt", kNewProgram, Entry::file, "", 0755},
            {"Drelt/lib", "", Entry::folder},
            {"Drelt/lib/inner.txt", "inner"}};
}

// Builds an installed old version in a temporary folder, then lets each test run an install
// against it and compare the folder with its state before. Renaming and exiting are passed in by
// the fixture, so a test can make a step fail and a successful update does not end the test
// process.
class UpdateNow : public UpdateRepo {
protected:
    void SetUp() override {
        UpdateRepo::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(program_);
        fs::create_directories(data_);
        write_file(program_ / "drelt", "old program");
        write_file(program_ / "a.txt", "old a");
        write_file(program_ / "b.txt", "old b");
        write_file(program_ / "c.txt", "old c");
        // Taken last, once the old files are in place. A test that adds files which must survive
        // has to take the snapshot again before using expect_unchanged.
        before_ = snapshot();
    }
    // Every file of the program folder with its text.
    std::map<std::string, std::string> snapshot() const {
        // Folders are recorded too, with "/" as their text, so an empty folder left behind by the
        // updater shows up as a difference. Keys are relative paths such as "lib/inner.txt".
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(program_))
            out[fs::relative(e.path(), program_).string()] = e.is_regular_file() ? read_file(e.path()) : "/";
        return out;
    }
    // Puts the archive and the manifest up, offers the release and runs update_now.
    Status run(const std::string& archive, const std::string& linux_path, const std::string& digest,
               update::Rename rename = update::rename_entry) {
        // Every call gets a repository of its own, "now1", "now2" and so on, so archives of
        // different calls do not overwrite each other. The counter is atomic because one test
        // calls run from two threads.
        static std::atomic<int> n{0};
        Repo repo("now" + std::to_string(++n));
        repo.put("rel/drelt.tar.gz", archive);
        update::Releases releases;
        UpdateManifest m;
        m.version = "0.1.12";
        m.linux_path = linux_path;
        m.linux_sha256 = digest;
        // The manifest goes straight to Releases instead of through latest.json, so a test can
        // pass paths and digests of any shape. The callback is null, as nobody listens for the
        // event here.
        releases.on_new_version(m, nullptr);
        update::NowDeps deps;
        deps.program_file = program_ / "drelt";
        deps.data_dir = data_;
        deps.repo = repo.url();
        deps.releases = &releases;
        deps.rename = std::move(rename);
        deps.exit = [this] { exited_ = true; };
        // The update is run to its end before this returns. That matters because deps holds a
        // pointer to releases, a local variable.
        return core::test::run(update::update_now(std::move(deps)));
    }
    // A refused or failed update must leave the program folder as it was, leave no download in the
    // data folder, which the snapshot does not cover, and must not have asked the program to exit.
    void expect_unchanged(const std::string& why) {
        EXPECT_EQ(snapshot(), before_) << why;
        EXPECT_FALSE(fs::exists(data_ / "update.zip")) << why;
        EXPECT_FALSE(exited_) << why;
    }

    // Declared before the two paths because members are initialised in this order and both paths
    // are built from it.
    TempDir dir_;
    fs::path program_ = dir_.path() / "opt" / "drelt";
    fs::path data_ = dir_.path() / "data";
    std::map<std::string, std::string> before_;
    bool exited_ = false;
};

TEST_F(UpdateNow, BadArchivePathsAreRefused) {
    const std::string archive = tar_gz(good_release());
    // The digest is right in every round, so only the path can be the reason for the refusal. An
    // empty path has its own answer: it means the release has nothing for Linux, not that the path
    // is malformed.
    for (const char* path : {"../x", "a/../b", "x://y", "/x", ""}) {
        auto got = run(archive, path, sha256_hex(archive));
        ASSERT_FALSE(got) << path;
        EXPECT_EQ(got.error(), path[0] ? "Неверный путь к файлу обновления." : "Архива для Linux в этой версии нет.");
        expect_unchanged(path);
    }
    EXPECT_EQ(update::check_url("https://h/repo/", "linux/drelt-0.1.12.tar.gz").value(),
              "https://h/repo/linux/drelt-0.1.12.tar.gz");
}

TEST_F(UpdateNow, DigestMustMatch) {
    const std::string archive = tar_gz(good_release());
    const std::string digest = sha256_hex(archive);
    // One digit short and one digit long are both tried, so a comparison that stops at the shorter
    // text would be noticed. The empty digest is answered as a missing Linux archive instead of a
    // damaged one.
    for (const std::string& wrong : {digest.substr(0, 63), std::string(64, '0'), std::string(), digest + "0"}) {
        auto got = run(archive, "rel/drelt.tar.gz", wrong);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), wrong.empty() ? "Архива для Linux в этой версии нет."
                                             : "Архив пришёл с ошибкой — попробуй обновить ещё раз.");
        expect_unchanged(wrong);
    }
    // Letter case and surrounding whitespace are ignored, so " AB12\n" matches "ab12", but a mere
    // prefix such as "ab1" does not.
    EXPECT_TRUE(update::digest_matches("ab12", " AB12\n"));
    EXPECT_FALSE(update::digest_matches("ab12", "ab1"));
}

TEST_F(UpdateNow, ArchivesThatLeaveTheirFolderOrLackTheProgramAreNotUnpacked) {
    // Puts the bad entry after a complete good release, so the refusal can only come from that
    // entry. It also means that valid entries come first and must not remain.
    auto with = [](std::vector<Entry> extra) {
        auto entries = good_release();
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    const struct {
        const char* why;
        std::vector<Entry> entries;
    } cases[] = {
        {"absolute entry", with({{"/tmp/drelt-update-escape", "x"}})},
        {"dot-dot entry", with({{"../escape", "x"}})},
        {"dot-dot inside", with({{"Drelt/../../escape", "x"}})},
        {"link leaving", with({{"Drelt/out", "", Entry::link, "../../.."}})},
        {"absolute link", with({{"Drelt/etc", "", Entry::link, "/etc"}})},
        {"hard link to an absolute name", with({{"Drelt/passwd", "", Entry::hardlink, "/etc/passwd"}})},
        {"hard link leaving", with({{"Drelt/escape", "", Entry::hardlink, "../../escape"}})},
        {"no program", {{"Drelt", "", Entry::folder}, {"Drelt/a.txt", "new a"}}},
        {"no Drelt folder", {{"drelt", kNewProgram}}},
        {"program is a folder", {{"Drelt/drelt", "", Entry::folder}}},
    };
    for (const auto& c : cases) {
        const std::string archive = tar_gz(c.entries);
        // The digest is computed from the bad archive itself, so the download passes the digest
        // check and the refusal comes from the unpacking.
        auto got = run(archive, "rel/drelt.tar.gz", sha256_hex(archive));
        ASSERT_FALSE(got) << c.why;
        EXPECT_EQ(got.error(), "Архив не распаковался.") << c.why;
        expect_unchanged(c.why);
        EXPECT_FALSE(fs::exists(program_ / ".drelt-update")) << c.why;
        // This folder is two levels above the program folder and so outside what the snapshot
        // covers, as is the path in /tmp checked next.
        EXPECT_FALSE(fs::exists(dir_.path() / "escape")) << c.why;
        EXPECT_FALSE(fs::exists("/tmp/drelt-update-escape")) << c.why;
    }
    // Not an archive at all.
    auto got = run("plain bytes", "rel/drelt.tar.gz", sha256_hex("plain bytes"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("Архив не распаковался")) << got.error();
    expect_unchanged("not an archive");
}

TEST_F(UpdateNow, AFailedRenameRollsEverythingBack) {
    // Five entries in order: a.txt b.txt c.txt drelt lib.
    const std::string archive = tar_gz(good_release());
    const std::string digest = sha256_hex(archive);
    const struct {
        const char* why;
        // An entry's name is the source of two renames, first to its ".old" name and then from the
        // new version into place, so the flag is needed to pick one of them.
        std::string fail_from;  // the rename that fails, by its source's name and whether it sets aside
        bool aside;
        std::string answer;
    } cases[] = {
        {"third not set aside", "c.txt", true, "Файл c.txt занят — закрой звонок и попробуй ещё раз (busy)."},
        {"fourth not moved in", "drelt", false, "Новая версия не встала на место (busy) — осталась прежняя."},
    };
    for (const auto& c : cases) {
        auto rename = [&](const fs::path& from, const fs::path& to) -> Status {
            const bool aside = to.filename().string().ends_with(".old");
            // In the second case drelt moves to drelt.old normally and the new drelt then fails to
            // move in. Undoing this starts from the source name drelt.old, which does not match,
            // so the rollback itself can go through.
            if (from.filename() == c.fail_from && aside == c.aside)
                return fail(std::string("busy"));
            return update::rename_entry(from, to);
        };
        auto got = run(archive, "rel/drelt.tar.gz", digest, rename);
        ASSERT_FALSE(got) << c.why;
        EXPECT_EQ(got.error(), c.answer);
        expect_unchanged(c.why);
        EXPECT_FALSE(fs::exists(program_ / ".drelt-update")) << c.why;
    }
}

TEST_F(UpdateNow, ASecondInstallWhileOneRunsIsRefusedAndOneAfterAFailureProceeds) {
    const std::string archive = tar_gz(good_release());
    const std::string digest = sha256_hex(archive);
    // Two signals order the threads: renaming says that the first install has reached its first
    // rename, and go_on lets it continue once the second call has its answer.
    std::promise<void> renaming, go_on;
    auto go = go_on.get_future().share();
    bool first = true;
    // The first install stops at its first rename until the second call was answered, then fails.
    auto held = [&](const fs::path&, const fs::path&) -> Status {
        if (first) {
            first = false;
            renaming.set_value();
            go.wait();
        }
        // Every rename fails here, not just the first, so the first install never moves anything
        // and the folder must come out unchanged.
        return fail(std::string("busy"));
    };
    std::thread installing([&] { (void)run(archive, "rel/drelt.tar.gz", digest, held); });
    // Without this wait the second call could start before the first install and proceed instead
    // of being refused.
    renaming.get_future().wait();
    auto second = run(archive, "rel/drelt.tar.gz", digest);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Обновление уже идёт.");
    go_on.set_value();
    // The folder is compared only after the first install has ended, as it may still be cleaning
    // up after its failed rename.
    installing.join();
    expect_unchanged("the first install failed");
    // Shows that a failed install gives up its claim: if the mark of a running update stayed set,
    // this call would be refused like the second.
    auto third = run(archive, "rel/drelt.tar.gz", digest);
    EXPECT_TRUE(third) << (third ? "" : third.error());
}

TEST_F(UpdateNow, AProgramThatCannotStartIsNoUpdate) {
    auto entries = good_release();
    entries[4].mode = 0644;  // Drelt/drelt without its execute bits
    const std::string archive = tar_gz(entries);
    auto got = run(archive, "rel/drelt.tar.gz", sha256_hex(archive));
    ASSERT_FALSE(got);
    // Only the opening is compared, since the bracket goes on with the reason for the failed
    // start. By then the new files were in place, so the unchanged folder below shows that they
    // were taken out again.
    EXPECT_TRUE(got.error().starts_with("Новая версия не запустилась (")) << got.error();
    expect_unchanged("not executable");
    EXPECT_FALSE(fs::exists(program_ / ".drelt-update"));
}

TEST_F(UpdateNow, SuccessStartsTheNewProgramAndTheNextStartClearsTheRemnants) {
    // Occupies the name that the old b.txt needs when it is set aside, so the install has to deal
    // with a leftover of an earlier run first.
    write_file(program_ / "b.txt.old", "from an earlier run");
    const std::string archive = tar_gz(good_release());
    std::string digest = sha256_hex(archive);
    // An upper-case digest with a line break after it must be accepted by the whole install, not
    // just by digest_matches. The cast to unsigned char is needed because toupper is undefined for
    // negative values.
    for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto got = run(archive, "rel/drelt.tar.gz", digest + "\n");
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(exited_);
    EXPECT_FALSE(fs::exists(data_ / "update.zip"));
    EXPECT_FALSE(fs::exists(program_ / ".drelt-update"));
    EXPECT_EQ(read_file(program_ / "a.txt"), "new a");
    EXPECT_EQ(read_file(program_ / "lib" / "inner.txt"), "inner");
    EXPECT_EQ(read_file(program_ / "a.txt.old"), "old a");
    EXPECT_EQ(read_file(program_ / "b.txt.old"), "old b") << "the earlier remnant went first";
    EXPECT_EQ(read_file(program_ / "drelt.old"), "old program");
    // The new program ran with the one argument.
    for (int i = 0; i < 500 && !fs::exists(program_ / "ran"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The program runs as a process of its own and writes this file in its own time, so the loop
    // above waits up to 500 times 10 ms, five seconds, before the text is read.
    EXPECT_EQ(read_file(program_ / "ran"), "--after-update\n");

    fs::create_directories(program_ / ".drelt-update" / "Drelt");
    // The upper-case suffix must not be taken for a remnant, so this file has to survive the
    // cleaning.
    write_file(program_ / "notes.OLD", "kept");
    const std::size_t mark = core::test::journal_mark();
    update::remove_remnants(program_);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(program_)) left.insert(e.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"a.txt", "b.txt", "c.txt", "drelt", "lib", "notes.OLD", "ran",
                                           ".drelt-update.json"}));
    const auto lines = core::test::journal_lines_since(mark);
    ASSERT_EQ(lines.size(), 1u);
    // The five are a.txt.old, b.txt.old, c.txt.old, drelt.old and the .drelt-update folder. There
    // is no lib.old, because the old version had no lib to set aside.
    EXPECT_NE(lines[0].find("обновление: убраны остатки прежней версии (5)"), std::string::npos) << lines[0];
    const std::size_t again = core::test::journal_mark();
    update::remove_remnants(program_);
    EXPECT_TRUE(core::test::journal_lines_since(again).empty()) << "nothing to remove, nothing said";
}

// The updater removes, sets aside and writes only what is its own.
class UpdateTrust : public UpdateNow {
protected:
    std::set<std::string> entries() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(program_)) out.insert(e.path().filename());
        return out;
    }
};

TEST_F(UpdateTrust, AnotherProgramsOldEntriesSurviveAStartAndTheUpdatersOwnGo) {
    const std::string archive = tar_gz(good_release());
    // A real install comes first because it leaves .drelt-update.json, the record that tells the
    // next start which ".old" entries are the updater's own.
    ASSERT_TRUE(run(archive, "rel/drelt.tar.gz", sha256_hex(archive)));
    // Beside the executable, as in a shared ~/.local/bin: another program's remnants, and names like ours.
    write_file(program_ / "x.old", "another program's");
    fs::create_directories(program_ / "y.old" / "inside");
    write_file(program_ / "y.old" / "inside" / "f", "another program's");
    // The new version did bring a lib, but no earlier lib existed. A name that matches an
    // installed entry is therefore not enough for removal.
    write_file(program_ / "lib.old", "never set aside by the updater");
    update::remove_remnants(program_);
    const auto left = entries();
    for (const char* own : {"a.txt.old", "b.txt.old", "c.txt.old", "drelt.old"})
        EXPECT_FALSE(left.contains(own)) << own << " was set aside by the install and stays";
    EXPECT_EQ(read_file(program_ / "x.old"), "another program's");
    EXPECT_EQ(read_file(program_ / "y.old" / "inside" / "f"), "another program's");
    EXPECT_EQ(read_file(program_ / "lib.old"), "never set aside by the updater");
    // Without a record, a start removes no ".old" at all.
    fs::remove(program_ / ".drelt-update.json");
    write_file(program_ / "a.txt.old", "old a");
    update::remove_remnants(program_);
    EXPECT_TRUE(fs::exists(program_ / "a.txt.old"));
}

TEST_F(UpdateTrust, AFolderSharedWithOtherProgramsIsNotInstalledInto) {
    write_file(program_ / "other-tool", "another program");
    write_file(program_ / "x.old", "another program's");
    // The fixture's snapshot was taken before the two foreign files were added, and comparing with
    // it would fail even if the updater touched nothing.
    before_ = snapshot();
    const std::string archive = tar_gz(good_release());
    auto got = run(archive, "rel/drelt.tar.gz", sha256_hex(archive));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "В папке программы лежат и чужие файлы — поставь новую версию сам.");
    expect_unchanged("a shared folder");
    EXPECT_FALSE(fs::exists(program_ / ".drelt-update"));
}

TEST_F(UpdateTrust, ArchivePermissionsAreMaskedTo0755) {
    auto entries = good_release();
    // Worked out in octal: 0666 masked with 0755 gives 0644, and 06777 gives 0755, which drops the
    // set-user and set-group bits together with write access for group and others.
    entries[1].mode = 0666;   // Drelt/a.txt, writable by everyone
    entries[4].mode = 06777;  // Drelt/drelt, set-user and set-group, writable by everyone
    const std::string archive = tar_gz(entries);
    ASSERT_TRUE(run(archive, "rel/drelt.tar.gz", sha256_hex(archive)));
    const auto mode = [&](const char* name) {
        // The mask keeps the set-user, set-group and sticky bits as well as the nine access bits,
        // so a surviving set-user bit would make the comparison fail.
        return fs::status(program_ / name).permissions() & fs::perms::mask;
    };
    EXPECT_EQ(mode("a.txt"), static_cast<fs::perms>(0644));
    EXPECT_EQ(mode("drelt"), static_cast<fs::perms>(0755));
}

}  // namespace
}  // namespace drelt::app
