// libolm objects with their memory handled safely.
#include "olm_objects.hpp"

#include <olm/inbound_group_session.h>
#include <olm/olm.h>
#include <olm/outbound_group_session.h>

#include <cstdlib>
#include <vector>

#include "drelt/matrix/crypto/primitives.hpp"

namespace drelt::matrix::crypto {
namespace {

// Wraps libolm's account, session and group session objects in owners that can be moved. Each
// object lives in a block from allocate, and its destructor clears the block and releases it.
// Factory functions other than OutboundGroupSession::create return a ready object or an error with
// libolm's reason; an object that fails half way is freed on return. Pickles are the stored form,
// and unpickle needs the key that pickle used. Input that libolm overwrites goes through scratch,
// and output buffers are sized by asking libolm first.
void* allocate(std::size_t size) {
    void* p = std::malloc(size);
    // Callers use the result unchecked, so running out of memory ends the process here.
    if (p == nullptr) std::abort();
    return p;
}

// size must be the full size of the block, since free alone would leave key material in memory.
void release(void* p, std::size_t size) {
    if (p == nullptr) return;
    wipe(p, size);
    std::free(p);
}

// A writable copy of an input, wiped afterwards: libolm decodes Base64 in place.
SecretBytes scratch(std::string_view s) {
    return SecretBytes(s.begin(), s.end());
}

Unexpected<Error> olm_failure(const char* what, const char* why) {
    return error(ErrorCode::Olm, std::string(what) + ": " + why);
}

}  // namespace

// ---- Account ----

Account::Account(OlmAccount* p) : ptr_(p) {}
// Nulling the source leaves one owner of the block; the source's destructor then frees nothing.
Account::Account(Account&& o) noexcept : ptr_(o.ptr_), curve_(std::move(o.curve_)), ed_(std::move(o.ed_)) {
    o.ptr_ = nullptr;
}
Account& Account::operator=(Account&& o) noexcept {
    if (this != &o) {
        this->~Account();
        ptr_ = o.ptr_;
        curve_ = std::move(o.curve_);
        ed_ = std::move(o.ed_);
        o.ptr_ = nullptr;
    }
    return *this;
}
// Null means moved from. libolm clears its object first, then release wipes and frees the whole
// block.
Account::~Account() {
    if (ptr_ != nullptr) {
        olm_clear_account(ptr_);
        release(ptr_, olm_account_size());
        ptr_ = nullptr;
    }
}

CryptoResult<Account> Account::create() {
    Account a(olm_account(allocate(olm_account_size())));
    auto rnd = random_bytes(olm_create_account_random_length(a.ptr_));
    if (olm_create_account(a.ptr_, rnd.data(), rnd.size()) == olm_error())
        return olm_failure("account creation", olm_account_last_error(a.ptr_));
    a.read_identity();
    return a;
}

CryptoResult<Account> Account::unpickle(const PickleKey& key, const SecretString& pickle) {
    Account a(olm_account(allocate(olm_account_size())));
    // Unpickling overwrites its input, hence the copy; the stored pickle stays usable.
    auto buf = scratch(pickle.str());
    if (olm_unpickle_account(a.ptr_, key.data(), key.size(), buf.data(), buf.size()) == olm_error())
        return olm_failure("account restore", olm_account_last_error(a.ptr_));
    a.read_identity();
    return a;
}

// libolm returns both public keys as one JSON object. They are kept as strings, so this must run
// after the account has been created or restored; at throws if either is absent.
void Account::read_identity() {
    std::string out(olm_account_identity_keys_length(ptr_), '\0');
    olm_account_identity_keys(ptr_, out.data(), out.size());
    auto j = nlohmann::json::parse(out);
    curve_ = j.at("curve25519").get<std::string>();
    ed_ = j.at("ed25519").get<std::string>();
}

SecretString Account::pickle(const PickleKey& key) const {
    SecretString out(std::string(olm_pickle_account_length(ptr_), '\0'));
    std::size_t n = olm_pickle_account(ptr_, key.data(), key.size(), out.str().data(), out.size());
    // An empty pickle stands for failure here, as there is no error return; a real one is never
    // empty.
    out.str().resize(n == olm_error() ? 0 : n);
    return out;
}

std::string Account::sign(std::string_view message) const {
    // libolm gives the length of the Base64 text: a 64-byte Ed25519 signature takes 86 characters
    // without padding.
    std::string out(olm_account_signature_length(ptr_), '\0');
    olm_account_sign(ptr_, message.data(), message.size(), out.data(), out.size());
    return out;
}

std::size_t Account::max_one_time_keys() const {
    return olm_account_max_number_of_one_time_keys(ptr_);
}

void Account::generate_one_time_keys(std::size_t count) {
    auto rnd = random_bytes(olm_account_generate_one_time_keys_random_length(ptr_, count));
    olm_account_generate_one_time_keys(ptr_, count, rnd.data(), rnd.size());
}

nlohmann::json Account::unpublished_one_time_keys() const {
    std::string out(olm_account_one_time_keys_length(ptr_), '\0');
    olm_account_one_time_keys(ptr_, out.data(), out.size());
    // libolm's list holds only keys not yet marked as published, as an object of key id to public
    // key.
    return nlohmann::json::parse(out).value("curve25519", nlohmann::json::object());
}

// A fallback key serves when the one-time keys have run out. libolm keeps the previous one beside
// the new, so messages already under way to it still decrypt.
void Account::generate_fallback_key() {
    auto rnd = random_bytes(olm_account_generate_fallback_key_random_length(ptr_));
    olm_account_generate_fallback_key(ptr_, rnd.data(), rnd.size());
}

nlohmann::json Account::unpublished_fallback_key() const {
    std::string out(olm_account_unpublished_fallback_key_length(ptr_), '\0');
    std::size_t n = olm_account_unpublished_fallback_key(ptr_, out.data(), out.size());
    out.resize(n);
    return nlohmann::json::parse(out).value("curve25519", nlohmann::json::object());
}

// Belongs after the server has accepted the keys: from then on the two unpublished_ getters leave
// them out, so marking too early would lose the chance to upload them.
void Account::mark_keys_as_published() {
    olm_account_mark_keys_as_published(ptr_);
}
// Once the old key is gone, pre-key messages made with it can no longer open a session.
void Account::forget_old_fallback_key() {
    olm_account_forget_old_fallback_key(ptr_);
}

// ---- Session ----

Session::Session(Session&& o) noexcept : ptr_(o.ptr_) {
    o.ptr_ = nullptr;
}
Session& Session::operator=(Session&& o) noexcept {
    if (this != &o) {
        this->~Session();
        ptr_ = o.ptr_;
        o.ptr_ = nullptr;
    }
    return *this;
}
Session::~Session() {
    if (ptr_ != nullptr) {
        olm_clear_session(ptr_);
        release(ptr_, olm_session_size());
        ptr_ = nullptr;
    }
}

CryptoResult<Session> Session::outbound(const Account& account, std::string_view their_identity_key,
                                        std::string_view their_one_time_key) {
    Session s(olm_session(allocate(olm_session_size())));
    auto rnd = random_bytes(olm_create_outbound_session_random_length(s.ptr_));
    if (olm_create_outbound_session(s.ptr_, account.raw(), their_identity_key.data(),
                                    their_identity_key.size(), their_one_time_key.data(),
                                    their_one_time_key.size(), rnd.data(), rnd.size()) == olm_error())
        return olm_failure("session creation", olm_session_last_error(s.ptr_));
    return s;
}

// The account still holds the one-time key afterwards. Removing it is a separate step,
// remove_used_one_time_key, so it can wait until the message has decrypted.
CryptoResult<Session> Session::inbound(Account& account, std::string_view their_identity_key,
                                       std::string_view prekey_body) {
    Session s(olm_session(allocate(olm_session_size())));
    auto buf = scratch(prekey_body);
    if (olm_create_inbound_session_from(s.ptr_, account.raw(), their_identity_key.data(),
                                        their_identity_key.size(), buf.data(), buf.size()) == olm_error())
        return olm_failure("inbound session", olm_session_last_error(s.ptr_));
    return s;
}

// The session remembers which one-time key it was built from. Without this step the key would stay
// in the account and could open a further session; the account must be saved afterwards for the
// removal to last.
void Session::remove_used_one_time_key(Account& account) const {
    olm_remove_one_time_keys(account.raw(), ptr_);
}

CryptoResult<Session> Session::unpickle(const PickleKey& key, const SecretString& pickle) {
    Session s(olm_session(allocate(olm_session_size())));
    auto buf = scratch(pickle.str());
    if (olm_unpickle_session(s.ptr_, key.data(), key.size(), buf.data(), buf.size()) == olm_error())
        return olm_failure("session restore", olm_session_last_error(s.ptr_));
    return s;
}

SecretString Session::pickle(const PickleKey& key) const {
    SecretString out(std::string(olm_pickle_session_length(ptr_), '\0'));
    std::size_t n = olm_pickle_session(ptr_, key.data(), key.size(), out.str().data(), out.size());
    out.str().resize(n == olm_error() ? 0 : n);
    return out;
}

std::string Session::id() const {
    std::string out(olm_session_id_length(ptr_), '\0');
    olm_session_id(ptr_, out.data(), out.size());
    return out;
}

// Tells whether a pre-key message belongs to this session, so that a further one from the same
// start does not need a new session. libolm answers 1, 0 or an error; comparing with 1 counts
// errors as no match.
bool Session::matches_inbound(std::string_view their_identity_key, std::string_view prekey_body) const {
    auto buf = scratch(prekey_body);
    return olm_matches_inbound_session_from(ptr_, their_identity_key.data(), their_identity_key.size(),
                                            buf.data(), buf.size()) == 1;
}

Session::Message Session::encrypt(std::string_view plaintext) {
    // The type is 0 (pre-key) until this session has received a message, then 1 (normal).
    int type = static_cast<int>(olm_encrypt_message_type(ptr_));
    // The length can be zero, as fresh randomness is needed only when the ratchet takes a new
    // step.
    auto rnd = random_bytes(olm_encrypt_random_length(ptr_));
    std::string out(olm_encrypt_message_length(ptr_, plaintext.size()), '\0');
    std::size_t n =
        olm_encrypt(ptr_, plaintext.data(), plaintext.size(), rnd.data(), rnd.size(), out.data(), out.size());
    out.resize(n == olm_error() ? 0 : n);
    return {type, out};
}

CryptoResult<SecretString> Session::decrypt(int type, std::string_view body) {
    // Asking for the length destroys the message buffer, so decryption needs a second copy.
    auto probe = scratch(body);
    std::size_t max =
        olm_decrypt_max_plaintext_length(ptr_, static_cast<std::size_t>(type), probe.data(), probe.size());
    if (max == olm_error()) return olm_failure("decryption", olm_session_last_error(ptr_));
    auto buf = scratch(body);
    SecretString out(std::string(max, '\0'));
    std::size_t n = olm_decrypt(ptr_, static_cast<std::size_t>(type), buf.data(), buf.size(),
                                out.str().data(), out.size());
    if (n == olm_error()) return olm_failure("decryption", olm_session_last_error(ptr_));
    // max covers the padding too: 5 bytes of text come from a 16-byte block, so max is 16 and n is
    // 5.
    out.str().resize(n);
    return out;
}

// ---- Outbound group session ----

OutboundGroupSession::OutboundGroupSession(OutboundGroupSession&& o) noexcept : ptr_(o.ptr_) {
    o.ptr_ = nullptr;
}
OutboundGroupSession& OutboundGroupSession::operator=(OutboundGroupSession&& o) noexcept {
    if (this != &o) {
        this->~OutboundGroupSession();
        ptr_ = o.ptr_;
        o.ptr_ = nullptr;
    }
    return *this;
}
OutboundGroupSession::~OutboundGroupSession() {
    if (ptr_ != nullptr) {
        olm_clear_outbound_group_session(ptr_);
        release(ptr_, olm_outbound_group_session_size());
        ptr_ = nullptr;
    }
}

OutboundGroupSession OutboundGroupSession::create() {
    OutboundGroupSession s(olm_outbound_group_session(allocate(olm_outbound_group_session_size())));
    auto rnd = random_bytes(olm_init_outbound_group_session_random_length(s.ptr_));
    // libolm refuses here when given too little randomness, and rnd is sized from its own figure,
    // so callers get a plain object and no error to handle.
    if (olm_init_outbound_group_session(s.ptr_, rnd.data(), rnd.size()) == olm_error()) std::abort();
    return s;
}

CryptoResult<OutboundGroupSession> OutboundGroupSession::unpickle(const PickleKey& key,
                                                                  const SecretString& pickle) {
    OutboundGroupSession s(olm_outbound_group_session(allocate(olm_outbound_group_session_size())));
    auto buf = scratch(pickle.str());
    if (olm_unpickle_outbound_group_session(s.ptr_, key.data(), key.size(), buf.data(), buf.size()) ==
        olm_error())
        return olm_failure("room key restore", olm_outbound_group_session_last_error(s.ptr_));
    return s;
}

SecretString OutboundGroupSession::pickle(const PickleKey& key) const {
    SecretString out(std::string(olm_pickle_outbound_group_session_length(ptr_), '\0'));
    std::size_t n =
        olm_pickle_outbound_group_session(ptr_, key.data(), key.size(), out.str().data(), out.size());
    out.str().resize(n == olm_error() ? 0 : n);
    return out;
}

std::string OutboundGroupSession::id() const {
    std::string out(olm_outbound_group_session_id_length(ptr_), '\0');
    olm_outbound_group_session_id(ptr_, reinterpret_cast<std::uint8_t*>(out.data()), out.size());
    return out;
}

// This is the index the next message will get: 0 for a new session, 3 after three encryptions.
std::uint32_t OutboundGroupSession::message_index() const {
    return olm_outbound_group_session_message_index(ptr_);
}

// Holds the ratchet at the current index, so whoever receives it reads from there on. Taken after
// three encryptions it opens message 3 and later, not 0 to 2; take it before encrypting what the
// receiver must read.
SecretString OutboundGroupSession::session_key() const {
    SecretString out(std::string(olm_outbound_group_session_key_length(ptr_), '\0'));
    std::size_t n =
        olm_outbound_group_session_key(ptr_, reinterpret_cast<std::uint8_t*>(out.str().data()), out.size());
    out.str().resize(n == olm_error() ? 0 : n);
    return out;
}

// Each successful call moves the ratchet on by one message; failure shows as empty text.
std::string OutboundGroupSession::encrypt(std::string_view plaintext) {
    std::string out(olm_group_encrypt_message_length(ptr_, plaintext.size()), '\0');
    std::size_t n =
        olm_group_encrypt(ptr_, reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size(),
                          reinterpret_cast<std::uint8_t*>(out.data()), out.size());
    out.resize(n == olm_error() ? 0 : n);
    return out;
}

// ---- Inbound group session ----

InboundGroupSession::InboundGroupSession(InboundGroupSession&& o) noexcept : ptr_(o.ptr_) {
    o.ptr_ = nullptr;
}
InboundGroupSession& InboundGroupSession::operator=(InboundGroupSession&& o) noexcept {
    if (this != &o) {
        this->~InboundGroupSession();
        ptr_ = o.ptr_;
        o.ptr_ = nullptr;
    }
    return *this;
}
InboundGroupSession::~InboundGroupSession() {
    if (ptr_ != nullptr) {
        olm_clear_inbound_group_session(ptr_);
        release(ptr_, olm_inbound_group_session_size());
        ptr_ = nullptr;
    }
}

// For keys in the form session_key() gives. These carry the creator's signature, which libolm
// checks; libolm takes this input as const, so no scratch copy is needed.
CryptoResult<InboundGroupSession> InboundGroupSession::from_session_key(const SecretString& session_key) {
    InboundGroupSession s(olm_inbound_group_session(allocate(olm_inbound_group_session_size())));
    if (olm_init_inbound_group_session(s.ptr_,
                                       reinterpret_cast<const std::uint8_t*>(session_key.str().data()),
                                       session_key.size()) == olm_error())
        return olm_failure("room key", olm_inbound_group_session_last_error(s.ptr_));
    return s;
}

// For keys in the form export_at gives, which carry no signature; where the key came from has to
// be judged by the caller, as receive_forwarded_key does.
CryptoResult<InboundGroupSession> InboundGroupSession::import(const SecretString& exported) {
    InboundGroupSession s(olm_inbound_group_session(allocate(olm_inbound_group_session_size())));
    if (olm_import_inbound_group_session(s.ptr_, reinterpret_cast<const std::uint8_t*>(exported.str().data()),
                                         exported.size()) == olm_error())
        return olm_failure("room key import", olm_inbound_group_session_last_error(s.ptr_));
    return s;
}

CryptoResult<InboundGroupSession> InboundGroupSession::unpickle(const PickleKey& key,
                                                                const SecretString& pickle) {
    InboundGroupSession s(olm_inbound_group_session(allocate(olm_inbound_group_session_size())));
    auto buf = scratch(pickle.str());
    if (olm_unpickle_inbound_group_session(s.ptr_, key.data(), key.size(), buf.data(), buf.size()) ==
        olm_error())
        return olm_failure("room key restore", olm_inbound_group_session_last_error(s.ptr_));
    return s;
}

SecretString InboundGroupSession::pickle(const PickleKey& key) const {
    SecretString out(std::string(olm_pickle_inbound_group_session_length(ptr_), '\0'));
    std::size_t n =
        olm_pickle_inbound_group_session(ptr_, key.data(), key.size(), out.str().data(), out.size());
    out.str().resize(n == olm_error() ? 0 : n);
    return out;
}

CryptoResult<InboundGroupSession> InboundGroupSession::copy() const {
    // The pickle never leaves memory, so any key does.
    const PickleKey key(32, 0);
    // Going through a pickle gives a second object with its own memory and the same ratchet state.
    // A failed pickle is empty and comes back as a restore error.
    return unpickle(key, pickle(key));
}

std::string InboundGroupSession::id() const {
    std::string out(olm_inbound_group_session_id_length(ptr_), '\0');
    olm_inbound_group_session_id(ptr_, reinterpret_cast<std::uint8_t*>(out.data()), out.size());
    return out;
}

// Messages before this index cannot be decrypted, because the ratchet only runs forward.
std::uint32_t InboundGroupSession::first_known_index() const {
    return olm_inbound_group_session_first_known_index(ptr_);
}

// The receiver can read from index on. With a first known index of 5, export_at(7) works and hides
// 5 and 6, while export_at(4) fails.
CryptoResult<SecretString> InboundGroupSession::export_at(std::uint32_t index) const {
    SecretString out(std::string(olm_export_inbound_group_session_length(ptr_), '\0'));
    std::size_t n = olm_export_inbound_group_session(ptr_, reinterpret_cast<std::uint8_t*>(out.str().data()),
                                                     out.size(), index);
    if (n == olm_error()) return olm_failure("room key export", olm_inbound_group_session_last_error(ptr_));
    out.str().resize(n);
    return out;
}

// const for the caller, yet libolm may move its latest ratchet forward behind the pointer. The
// starting ratchet is kept, so older messages down to the first known index still decrypt.
CryptoResult<InboundGroupSession::Plain> InboundGroupSession::decrypt(std::string_view body) const {
    auto probe = scratch(body);
    std::size_t max = olm_group_decrypt_max_plaintext_length(ptr_, probe.data(), probe.size());
    if (max == olm_error()) {
        if (olm_inbound_group_session_last_error_code(ptr_) == OLM_UNKNOWN_MESSAGE_INDEX)
            return error(ErrorCode::UnknownIndex, "the room key starts after this message");
        return olm_failure("room message", olm_inbound_group_session_last_error(ptr_));
    }
    auto buf = scratch(body);
    SecretString out(std::string(max, '\0'));
    std::uint32_t index = 0;
    std::size_t n = olm_group_decrypt(ptr_, buf.data(), buf.size(),
                                      reinterpret_cast<std::uint8_t*>(out.str().data()), out.size(), &index);
    if (n == olm_error()) {
        // Kept apart from other errors, as a copy of the key from an earlier index could still
        // open the message.
        if (olm_inbound_group_session_last_error_code(ptr_) == OLM_UNKNOWN_MESSAGE_INDEX)
            return error(ErrorCode::UnknownIndex, "the room key starts after this message");
        return olm_failure("room message", olm_inbound_group_session_last_error(ptr_));
    }
    out.str().resize(n);
    // index is the message's place in the ratchet, which lets a caller notice the same index used
    // twice.
    return Plain{std::move(out), index};
}

}  // namespace drelt::matrix::crypto
