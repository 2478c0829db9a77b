#include "drelt/matrix/store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core.hpp"
#include "migrations.hpp"
#include "rows.hpp"

namespace drelt::matrix::store {
using namespace detail;

namespace {

constexpr std::string_view kCheckPlain = "drelt store check";

StoreStatus make_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
    return store_fail(StoreErrorKind::io,
                      "cannot create the folder " + folder.string() + ": " + std::strerror(errno));
}

// SQLite would create the file with the umask's permissions; the WAL and shared-memory files copy the
// database file's, so making it 0600 first covers all three.
StoreStatus make_private_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return store_fail(StoreErrorKind::io, "cannot create " + file.string() + ": " + std::strerror(errno));
    }
    ::close(fd);
    return {};
}

StoreStatus set_pragmas(Db& db) {
    // The first read of the file: a file that is not a database fails here as `corrupt`.
    auto mode = db.query("PRAGMA journal_mode=WAL");
    if (!mode) return fail(mode.error());
    auto row = mode->step();
    if (!row) return fail(row.error());
    if (!*row || mode->text(0) != "wal")
        return store_fail(StoreErrorKind::io, "the database refuses WAL mode");
    // FULL: every commit is on disk before it counts, so a power cut after a commit cannot take back a sent
    // ratchet step or a queued message. NORMAL would survive a process crash, but not that.
    for (const char* sql : {"PRAGMA synchronous=FULL", "PRAGMA trusted_schema=OFF"}) {
        if (auto s = db.exec(sql); !s) return s;
    }
    return {};
}

StoreResult<std::optional<Bytes>> meta(Db& db, std::string_view name) {
    return fetch_blob(db, "SELECT value FROM meta WHERE name = ?1", name);
}

// The key of a store that has one; nothing when the store was never given one.
StoreResult<std::optional<StoreKey>> load_key(Db& db, std::string_view passphrase) {
    auto salt = meta(db, "salt");
    if (!salt) return fail(salt.error());
    auto check = meta(db, "check");
    if (!check) return fail(check.error());
    if (!*salt) return std::optional<StoreKey>();
    if (!*check) return store_fail(StoreErrorKind::corrupt, "the store's check value is missing");
    auto key = StoreKey::derive(passphrase, **salt);
    if (!key) return fail(key.error());
    auto opened = key->open(row_aad("meta", {}), **check);
    if (!opened || *opened != kCheckPlain) {
        return store_fail(StoreErrorKind::wrong_passphrase, "the check value does not open");
    }
    return std::optional<StoreKey>(std::move(*key));
}

StoreResult<StoreKey> create_key(Db& db, std::string_view passphrase) {
    Bytes salt(StoreKey::salt_size);
    random_bytes(salt);
    auto key = StoreKey::derive(passphrase, salt);
    if (!key) return fail(key.error());
    const Bytes check = key->seal(row_aad("meta", {}), kCheckPlain);
    auto sp = Savepoint::begin(db);
    if (!sp) return fail(sp.error());
    if (auto s = done(execute(db, "INSERT INTO meta(name, value) VALUES('salt', ?1)", salt)); !s)
        return fail(s.error());
    if (auto s = done(execute(db, "INSERT INTO meta(name, value) VALUES('check', ?1)", check)); !s)
        return fail(s.error());
    if (auto s = sp->commit(); !s) return fail(s.error());
    return std::move(*key);
}

}  // namespace

StoreResult<std::unique_ptr<Store>> Store::open(const std::filesystem::path& folder,
                                                std::string_view passphrase) {
    if (passphrase.empty()) return store_fail(StoreErrorKind::wrong_passphrase, "the passphrase is empty");
    if (auto s = make_folder(folder); !s) return fail(s.error());
    // The lock comes first: nothing touches the database while another process may hold it.
    auto lock = LockFile::acquire(folder / lock_file);
    if (!lock) return fail(lock.error());
    const auto file = folder / database_file;
    if (auto s = make_private_file(file); !s) return fail(s.error());
    auto db = Db::open(file);
    if (!db) return fail(db.error());
    if (auto s = set_pragmas(**db); !s) return fail(s.error());

    auto version = detail::schema_version(**db);
    if (!version) return fail(version.error());
    const auto steps = store_migrations();
    // Check the passphrase before migrating, so a wrong one changes nothing.
    std::optional<StoreKey> key;
    if (*version >= 1 && *version <= steps.back().version) {
        auto loaded = load_key(**db, passphrase);
        if (!loaded) return fail(loaded.error());
        key = std::move(*loaded);
    }
    auto migrated = migrate(**db, steps);
    if (!migrated) return fail(migrated.error());
    if (!key) {
        auto made = create_key(**db, passphrase);
        if (!made) return fail(made.error());
        key = std::move(*made);
    }
    auto core =
        std::unique_ptr<Core>(new Core{std::move(*lock), std::move(*db), std::move(*key), *migrated, {}});
    return std::unique_ptr<Store>(new Store(std::move(core)));
}

Store::Store(std::unique_ptr<Core> core)
    : core_(std::move(core)),
      state_(*core_),
      events_(*core_),
      crypto_(*core_),
      media_(*core_),
      send_queue_(*core_) {}

Store::~Store() = default;

StoreStatus Store::batch(const std::function<StoreStatus()>& body) {
    Guard g(core_->mutex);
    auto sp = Savepoint::begin(*core_->db);
    if (!sp) return fail(sp.error());
    if (auto s = body(); !s) return s;
    return sp->commit();
}

void Store::exclusive(const std::function<void()>& body) {
    Guard g(core_->mutex);
    body();
}

int Store::schema_version() const {
    return core_->version;
}

}  // namespace drelt::matrix::store
