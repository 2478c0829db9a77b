// The vault's one-time codes, the entries of its snapshot, the strict Base64 of its messages, and the
// opening of the phone's give and snapshot over the sealed box.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "drelt/core/vault/vaultdata_codes.hpp"

namespace drelt::core::vaultdata {

using nlohmann::json;

namespace {

// open_give passes this text both as the info and as the start of the associated data, so a give
// sealed under any other text does not open.
constexpr const char* give_info = "qavu.vault.give.v1";
// Associated data of the snapshot: it is authenticated but not stored in the sealed bytes, so both
// sides must hold the same text.
constexpr const char* codes_aad = "qavu.vault.codes.v1";

// Anything outside the alphabet gives -1, '=' included; base64_decode places the padding itself
// and treats a '=' met here as an error.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A JSON member that must be a whole number of 0 or more within the limit.
bool read_unsigned(const json& obj, const char* key, std::uint64_t limit, std::uint64_t& out) {
    // A missing member counts as success and leaves out untouched, so the default the caller put
    // there stands. A negative number, a fraction or quoted digits is a failure.
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_number_unsigned()) return false;
    const auto v = it->get<std::uint64_t>();
    if (v > limit) return false;
    out = v;
    return true;
}

// As in read_unsigned, a missing optional member leaves out as it was; a member of another type
// fails even when it is optional.
bool read_text(const json& obj, const char* key, bool required, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

std::optional<Code> read_code(const json& item) {
    if (!item.is_object()) return std::nullopt;
    Code code;
    std::string secret;
    // read_unsigned writes 64 bits, so digits passes through this local. Its limit is the 32-bit
    // maximum, which keeps the later narrowing cast from losing anything.
    std::uint64_t digits = code.digits;
    const bool ok = read_text(item, "id", true, code.id) && read_text(item, "issuer", true, code.issuer) &&
                    read_text(item, "name", true, code.name) && read_text(item, "secret", true, secret) &&
                    read_text(item, "algo", false, code.algo) && read_text(item, "kind", false, code.kind) &&
                    read_unsigned(item, "digits", std::numeric_limits<std::uint32_t>::max(), digits) &&
                    read_unsigned(item, "period", std::numeric_limits<std::uint64_t>::max(), code.period) &&
                    read_unsigned(item, "counter", std::numeric_limits<std::uint64_t>::max(), code.counter) &&
                    read_unsigned(item, "c", std::numeric_limits<std::uint64_t>::max(), code.c);
    // This comes before the test of ok, so the plain copy of the secret is wiped on the failing
    // path too.
    code.secret = SecretString(std::move(secret));
    matrix::crypto::wipe(secret);
    if (!ok) return std::nullopt;
    code.digits = static_cast<std::uint32_t>(digits);
    return code;
}

}  // namespace

// Collects five bits per character and emits a byte whenever eight are pending. "MY" gives 12 and
// 24, so bits is 12 * 32 + 24 = 408 with ten pending; 408 >> 2 is 102, the letter f, and the two
// bits left over are dropped. Empty text gives empty bytes, not a failure.
std::optional<SecretBytes> base32_decode(std::string_view text) {
    SecretBytes out;
    std::uint32_t bits = 0;
    int pending = 0;
    for (char ch : text) {
        if (ch == ' ' || ch == '-' || ch == '=') continue;
        int v = -1;
        if (ch >= 'a' && ch <= 'z') v = ch - 'a';
        else if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
        else if (ch >= '2' && ch <= '7') v = ch - '2' + 26;
        if (v < 0) {
            bits = 0;
            return std::nullopt;
        }
        // At most seven bits are pending before a character and twelve after it, so the 12-bit
        // mask drops only bits already emitted.
        bits = ((bits << 5) | static_cast<std::uint32_t>(v)) & 0xFFFu;
        pending += 5;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> pending));
        }
    }
    bits = 0;
    return out;
}

// The HMAC one-time password: a counter or a time step is signed with the secret and cut down to a
// few characters. A secret that is not Base32 gives an empty string, which code_row passes on as
// the code.
std::string otp(const Code& code, std::uint64_t now_ms) {
    auto key = base32_decode(code.secret.str());
    if (!key) return {};
    // A stored period of 0 would divide by zero; it counts as one second, here and in code_row.
    const std::uint64_t period = std::max<std::uint64_t>(code.period, 1);
    // Every kind but "hotp" runs on the clock: 59000 ms with a period of 30 gives step 1, and
    // 60000 ms gives step 2.
    const std::uint64_t factor = code.kind == "hotp" ? code.counter : (now_ms / 1000) / period;
    std::array<std::uint8_t, 8> msg{};
    // The standard signs the factor as eight bytes, highest first, whatever the byte order of the
    // machine.
    for (int i = 0; i < 8; ++i) msg[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(factor >> (56 - 8 * i));
    const Bytes mac = hmac(code.algo, View(key->data(), key->size()), msg);
    // The last four bits of the MAC choose where to read. The offset reaches 15 and four bytes are
    // taken, so the MAC must have at least 19; SHA-1 gives 20.
    const std::size_t at = mac.back() & 0x0F;
    // The top bit is masked off, leaving a 31-bit number that reads the same signed or unsigned.
    std::uint32_t value = (static_cast<std::uint32_t>(mac[at] & 0x7F) << 24) |
                          (static_cast<std::uint32_t>(mac[at + 1]) << 16) |
                          (static_cast<std::uint32_t>(mac[at + 2]) << 8) | static_cast<std::uint32_t>(mac[at + 3]);
    std::string out;
    // Steam codes are five base-26 digits, lowest first, and ignore code.digits. A value of 27
    // gives index 1, then 1, then zeros: "33222".
    if (code.kind == "steam") {
        static constexpr std::string_view alphabet = "23456789BCDFGHJKMNPQRTVWXY";
        for (int i = 0; i < 5; ++i) {
            out += alphabet[value % alphabet.size()];
            value /= static_cast<std::uint32_t>(alphabet.size());
        }
        return out;
    }
    // The clamp also keeps mod within 32 bits: 10 to the power 8 fits, 10 to the power 10 would
    // not.
    const std::uint32_t d = std::clamp<std::uint32_t>(code.digits, 5, 8);
    std::uint32_t mod = 1;
    for (std::uint32_t i = 0; i < d; ++i) mod *= 10;
    out = std::to_string(value % mod);
    // The remainder has at most d digits, so the subtraction cannot wrap; 42 with six digits
    // becomes "000042".
    return std::string(d - out.size(), '0') + out;
}

json code_row(const Code& code, std::uint64_t now_ms) {
    json row = {{"code", otp(code, now_ms)}, {"id", code.id}, {"issuer", code.issuer}, {"kind", code.kind},
                {"name", code.name}};
    // A counter code does not expire by the clock, so its row carries neither period nor left.
    if (code.kind != "hotp") {
        const std::uint64_t period = std::max<std::uint64_t>(code.period, 1);
        row["period"] = period;
        // Runs from period down to 1 and never shows 0: with a period of 30, second 59 leaves 1
        // and second 60 leaves 30.
        row["left"] = period - (now_ms / 1000) % period;
    }
    return row;
}

Result<std::vector<Code>, std::string> parse_snap(View plaintext) {
    // With exceptions off, broken JSON comes back as a discarded value, which is tested below.
    json snap = json::parse(plaintext.begin(), plaintext.end(), nullptr, false);
    // The parsed tree holds every secret in plain text. The guard is declared after snap, so it
    // runs while snap is still alive, on each return below.
    struct Wiped {
        json& j;
        ~Wiped() { matrix::crypto::wipe(j); }
    } wiped{snap};
    if (snap.is_discarded() || !snap.is_object()) return fail(std::string("снимок не JSON-объект"));
    std::uint64_t v = 0;
    if (!snap.contains("v") || !read_unsigned(snap, "v", std::numeric_limits<std::uint32_t>::max(), v) || v != 1)
        return fail(std::string("версия снимка не 1"));
    auto items = snap.find("items");
    if (items == snap.end() || !items->is_array()) return fail(std::string("в снимке нет записей"));
    std::vector<Code> codes;
    for (const auto& item : *items) {
        // One unreadable entry refuses the whole snapshot, so the caller never gets a partial
        // list.
        auto code = read_code(item);
        if (!code) return fail(std::string("запись снимка не читается"));
        codes.push_back(std::move(*code));
    }
    // Entries with equal c keep their order from the snapshot.
    std::stable_sort(codes.begin(), codes.end(), [](const Code& a, const Code& b) { return a.c < b.c; });
    return codes;
}

std::string base64_encode(View data) {
    // Four characters for every three bytes begun: 4 bytes take 8. EVP_EncodeBlock also writes a
    // closing zero, which lands on the string's own terminator.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

std::optional<SecretBytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    SecretBytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding is accepted only at the end of the last group. "=A==" fails because its first
        // '=' falls among the real characters.
        const std::size_t real = last ? 4 - pad : 4;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int v = 0;
            if (k < real) {
                v = b64_value(text[i + k]);
                if (v < 0) return std::nullopt;
            } else if (text[i + k] != '=') {
                return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        // The bits a padded group does not use must be zero: one text, one encoding.
        if (last && pad == 1 && (group & 0xFF) != 0) return std::nullopt;
        // "QQ==" makes the group 0x410000 and passes; "QR==" makes 0x411000, would decode to the
        // same byte 0x41, and is refused.
        if (last && pad == 2 && (group & 0xFFFF) != 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (real > 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (real > 3) out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

std::optional<SecretBytes> open_give(const KeyPair& request, View phone_pub, View sealed, std::string_view dev) {
    // The device is part of the associated data, so a give sealed for one dev does not open under
    // another.
    const std::string aad = std::string(give_info) + ":" + std::string(dev);
    auto plain = seal_open(request, phone_pub, sealed, view(give_info), view(aad));
    if (!plain) return std::nullopt;
    std::optional<SecretBytes> key;
    // Only a 32-byte plaintext is a key. Any other length returns nothing, yet still reaches the
    // cleansing below.
    if (plain->size() == 32) key = SecretBytes(plain->begin(), plain->end());
    OPENSSL_cleanse(plain->data(), plain->size());
    return key;
}

std::optional<SecretBytes> open_codes(View key, View sealed) {
    // The layout is a 12-byte nonce, the ciphertext and a 16-byte tag. Exactly 28 bytes would hold
    // an empty plaintext, which is refused as well.
    if (key.size() != 32 || sealed.size() <= 28) return std::nullopt;
    auto plain = aead_open(key, sealed.first(12), sealed.subspan(12), view(codes_aad));
    if (!plain) return std::nullopt;
    SecretBytes out(plain->begin(), plain->end());
    OPENSSL_cleanse(plain->data(), plain->size());
    return out;
}

// The first four bytes of the SHA-256 of the key, as eight lower-case hex digits. It is a short
// label: different keys can share one.
std::string key_id(View key) {
    const Bytes d = digest("SHA256", {key});
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 4; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

// Returns nonce, ciphertext and tag in one buffer, the layout open_codes takes apart. The caller
// must never use a nonce twice with the same key.
std::optional<Bytes> aead_seal(View key, View nonce, View plain, View associated) {
    if (key.size() != 32 || nonce.size() != 12) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    Bytes out(nonce.begin(), nonce.end());
    out.resize(12 + plain.size() + 16);
    int n = 0, m = 0;
    // The order is fixed: associated data goes in first, with no output buffer, and the tag exists
    // only after the final call. This cipher adds no padding, so the tag starts right after
    // plain.size() bytes.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, associated.data(), static_cast<int>(associated.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + 12, &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + n, &m) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 12 + plain.size()) != 1)
        return std::nullopt;
    return out;
}

// The opener must derive the same key, so it needs the same info and associated data; open_give
// shows the pair used for a give.
std::optional<Bytes> seal_box(const KeyPair& own, View peer, View nonce, View plain, View info, View associated) {
    auto shared = x25519(own.secret, peer);
    if (!shared) return std::nullopt;
    // The opener's salt: its own public key, then the sealer's.
    Bytes salt(peer.begin(), peer.end());
    salt.insert(salt.end(), own.public_key.begin(), own.public_key.end());
    auto key = hkdf32(salt, *shared, info);
    auto out = aead_seal(key, nonce, plain, associated);
    // The shared secret and the derived key are cleansed before the result is returned, whether or
    // not the sealing worked.
    OPENSSL_cleanse(shared->data(), shared->size());
    OPENSSL_cleanse(key.data(), key.size());
    return out;
}

}  // namespace drelt::core::vaultdata
