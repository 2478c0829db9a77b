// The NSS database is written with the NSS library itself, as chromium reads it: the "sql:" form, an empty
// password, each authority trusted to issue server certificates ("C,,") and for nothing else.
#include "authorities.h"

#include <cert.h>
#include <certdb.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>

namespace browser {

namespace fs = std::filesystem;

namespace {

// Rebuilds an NSS certificate database under a given home folder and builds the environment for a
// process whose HOME is that folder. seed_authorities empties the folder, opens a Database on it
// and adds each distinct certificate, stopping at the first failure. Within Database, open() has
// to succeed before add(), which imports into the slot that open() obtained. NSS failures become
// error texts through the last error code NSS left, so that code is read straight after the
// failing call.
std::string nss_error(const std::string& what) {
    const PRErrorCode code = PR_GetError();
    const char* name = PR_ErrorToName(code);
    return what + ": " + (name ? name : std::to_string(code));
}

// NSS open on one database for as long as it lives.
class Database {
public:
    // A constructor cannot return a status, so a failed init just leaves context_ null and open()
    // reports it.
    explicit Database(const fs::path& folder) {
        const std::string spec = "sql:" + folder.string();
        // Its own built-in roots stay out: chromium has its own, and this database holds ours alone.
        context_ = NSS_InitContext(spec.c_str(), "", "", "", nullptr, NSS_INIT_NOROOTINIT);
    }
    ~Database() {
        // The slot goes before the context: NSS does not shut down cleanly while references to its
        // objects are held. Either may be null after a failed open.
        if (slot_) PK11_FreeSlot(slot_);
        if (context_) NSS_ShutdownContext(context_);
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    win::Status open() {
        if (!context_) return win::Error{nss_error("база сертификатов не открылась")};
        slot_ = PK11_GetInternalKeySlot();
        if (!slot_) return win::Error{nss_error("база сертификатов без хранилища")};
        // True for a database whose password was never set, as in a folder just made; one already
        // set up skips PK11_InitPin.
        if (PK11_NeedUserInit(slot_) && PK11_InitPin(slot_, nullptr, "") != SECSuccess)
            return win::Error{nss_error("база сертификатов не завелась")};
        return {};
    }

    win::Status add(const std::string& der, const std::string& nickname) {
        // SECItem wants a mutable pointer, hence the casts. The final PR_TRUE below makes NSS copy
        // the bytes, so the certificate does not depend on der.
        SECItem item{siBuffer, reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                     static_cast<unsigned int>(der.size())};
        CERTCertificate* cert =
            CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE);
        if (!cert) return win::Error{nss_error("сертификат центра не прочитался")};
        CERTCertTrust trust;
        win::Status done;
        // Imported first, so that the trust is then set on a certificate the database already
        // holds. CK_INVALID_HANDLE means no private key goes with it.
        if (PK11_ImportCert(slot_, cert, CK_INVALID_HANDLE, nickname.c_str(), PR_FALSE) != SECSuccess)
            done = win::Error{nss_error("сертификат центра не лёг в базу")};
        else if (CERT_DecodeTrustString(&trust, "C,,") != SECSuccess ||
                 CERT_ChangeCertTrust(CERT_GetDefaultCertDB(), cert, &trust) != SECSuccess)
            done = win::Error{nss_error("доверие центру не записалось")};
        // Reached on success and failure alike, and only after nss_error has read the code, which
        // this call could otherwise disturb.
        CERT_DestroyCertificate(cert);
        return done;
    }

private:
    NSSInitContext* context_ = nullptr;
    PK11SlotInfo* slot_ = nullptr;
};

}  // namespace

fs::path authority_database(const fs::path& home) {
    return home / ".pki" / "nssdb";
}

win::Status seed_authorities(const fs::path& home, const std::vector<std::string>& roots) {
    const fs::path folder = authority_database(home);
    std::error_code ec;
    // Whatever an earlier window or anyone else left there goes: the database holds these and no more.
    fs::remove_all(folder, ec);
    // A folder that does not exist is no error for remove_all, so a first start passes here.
    if (ec) return win::Error{"база сертификатов не стёрлась: " + ec.message()};
    fs::create_directories(folder, ec);
    // Each step runs only while ec is clear, because a later success would wipe the earlier error.
    // Both folders end up open to their owner alone.
    if (!ec) fs::permissions(home / ".pki", fs::perms::owner_all, ec);
    if (!ec) fs::permissions(folder, fs::perms::owner_all, ec);
    if (ec) return win::Error{"папка базы сертификатов не создаётся: " + ec.message()};
    Database db(folder);
    if (auto opened = db.open(); !opened) return opened;
    std::set<std::string> seen;
    for (size_t i = 0; i < roots.size(); ++i) {
        if (!seen.insert(roots[i]).second) continue;  // one certificate twice in the file
        // Numbered by place in roots, so a skipped duplicate leaves a gap: A, A, B gives
        // "drelt-call 1" and "drelt-call 3".
        if (auto added = db.add(roots[i], "drelt-call " + std::to_string(i + 1)); !added) return added;
    }
    return {};
}

// vars holds the values and order the sequence in which names first appeared. Of a name given
// twice the first value stays, and an entry without "=" is dropped.
std::vector<std::string> browser_environment(char** ours, const fs::path& home) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = ours; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        std::string name(*e, static_cast<size_t>(eq - *e));
        if (vars.emplace(name, eq + 1).second) order.push_back(name);
    }
    // Overwrites unconditionally, but a name already present keeps its place in order.
    auto set = [&](const std::string& name, const std::string& value) {
        if (vars.emplace(name, value).second)
            order.push_back(name);
        else
            vars[name] = value;
    };
    // Looked up before HOME is replaced below; with no old HOME, or an empty one, no defaults are
    // derived.
    const auto old = vars.find("HOME");
    if (old != vars.end() && !old->second.empty()) {
        const fs::path was = old->second;
        const std::pair<const char*, fs::path> defaults[] = {{"XDG_CONFIG_HOME", was / ".config"},
                                                             {"XDG_CACHE_HOME", was / ".cache"},
                                                             {"XDG_DATA_HOME", was / ".local" / "share"}};
        // An empty value counts as unset here. With HOME=/home/a and no XDG_CACHE_HOME, the result
        // names /home/a/.cache.
        for (const auto& [name, path] : defaults)
            if (vars.find(name) == vars.end() || vars[name].empty()) set(name, path.string());
        std::error_code ec;
        if (vars.find("XAUTHORITY") == vars.end() && fs::exists(was / ".Xauthority", ec))
            set("XAUTHORITY", (was / ".Xauthority").string());
    }
    set("HOME", home.string());
    std::vector<std::string> out;
    for (const auto& name : order) out.push_back(name + "=" + vars[name]);
    return out;
}

}  // namespace browser
