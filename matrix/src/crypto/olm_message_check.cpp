// The Olm message layout: a version byte, then tagged fields (key = (field << 3) | wire type), varint
// lengths and values; a normal message ends with an 8-byte MAC.
#include "olm_message_check.hpp"

#include <cstdint>
#include <optional>

#include "drelt/matrix/crypto/primitives.hpp"

namespace drelt::matrix::crypto {
namespace {

// Walks the fields of an Olm message without decrypting it and judges the keys it finds.
// olm_message_keys_usable takes a normal message straight to normal_message_usable; for a pre-key
// message it also checks the base and identity keys and sends the embedded normal message through
// the same test. Both read their fields with each_field, which stops at the first refusal.
constexpr std::uint8_t kVersion = 3;
constexpr std::size_t kMacLength = 8;

struct Reader {
    Bytes in;
    std::size_t pos = 0;

    // Seven bits per byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. Input that ends
    // early, or a tenth byte still marked as continued, gives nullopt.
    std::optional<std::uint64_t> varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64 && pos < in.size(); shift += 7) {
            std::uint8_t b = in[pos++];
            v |= std::uint64_t(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return v;
        }
        return std::nullopt;
    }
};

// Calls `on_bytes(field, bytes)` for every length-delimited field; false on malformed input.
template <typename F>
bool each_field(Bytes fields, F&& on_bytes) {
    Reader r{fields};
    while (r.pos < fields.size()) {
        auto key = r.varint();
        if (!key) return false;
        if ((*key & 7) == 0) {
            if (!r.varint()) return false;
        } else if ((*key & 7) == 2) {
            auto len = r.varint();
            // Comparing with the bytes left, rather than adding len to pos, keeps a huge length
            // from overflowing.
            if (!len || *len > fields.size() - r.pos) return false;
            if (!on_bytes(*key >> 3, fields.subspan(r.pos, *len))) return false;
            r.pos += *len;
        } else {
            return false;
        }
    }
    return true;
}

bool key_usable(Bytes key) {
    return key.size() == 32 && x25519_key_usable(base64_encode(key));
}

bool normal_message_usable(Bytes msg) {
    if (msg.size() < 1 + kMacLength || msg[0] != kVersion) return false;
    bool has_ratchet_key = false;
    // Version byte and MAC are cut off first; a 20-byte message leaves 11 bytes of fields.
    bool ok = each_field(msg.subspan(1, msg.size() - 1 - kMacLength), [&](std::uint64_t field, Bytes v) {
        if (field != 1) return true;
        has_ratchet_key = true;
        return key_usable(v);
    });
    return ok && has_ratchet_key;
}

}  // namespace

bool olm_message_keys_usable(int type, std::string_view body_b64, std::string_view sender_key_b64) {
    auto body = base64_decode(body_b64);
    if (!body || body->empty() || (*body)[0] != kVersion) return false;
    Bytes all(*body);
    if (type == 1) return normal_message_usable(all);
    if (type != 0) return false;
    auto sender = base64_decode(sender_key_b64);
    // These start false so that a missing field fails; a repeated one is tested each time.
    bool base_ok = false, identity_ok = false, inner_ok = false;
    bool ok = each_field(all.subspan(1), [&](std::uint64_t field, Bytes v) {
        switch (field) {
            case 2:
                base_ok = key_usable(v);
                return base_ok;
            case 3:
                identity_ok = sender && equal_constant_time(v, *sender);
                return identity_ok;
            case 4:
                inner_ok = normal_message_usable(v);
                return inner_ok;
            default:
                return true;
        }
    });
    return ok && base_ok && identity_ok && inner_ok;
}

}  // namespace drelt::matrix::crypto
