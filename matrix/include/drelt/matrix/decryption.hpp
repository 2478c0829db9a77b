#pragma once
// What the decryption of a room event proves about who sent it. The encryption machine makes it; it is
// kept with the cached event and carried by the timeline item, so what the screen shows and which
// sender a message may speak for never rest on the server's word alone.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace drelt::matrix {

struct Decryption {
    // The device the event's room key is bound to, as far as the device list tells.
    enum class Sender {
        verified,         // the user verified that device, or it is this device
        signed_device,    // signed by its owner's cross-signing key; for an owner without one, seen first
        unsigned_device,  // a device of the sender, neither verified nor signed
        unknown_device,   // no known device of the sender owns the key
    };
    // How the room key came.
    enum class Key {
        direct,     // over Olm from the device that made it
        forwarded,  // from an own verified device, on request
        backup,     // only from a key backup entry, which anyone with its public key can write
    };
    Sender sender = Sender::unknown_device;
    Key key = Key::direct;

    // The sender named by the event is proven: a verified or signed device of theirs made the key,
    // and it did not come only from a backup entry.
    bool vouches() const {
        return key != Key::backup && (sender == Sender::verified || sender == Sender::signed_device);
    }
    // Weaker: the key belongs to some known device of the sender and did not come only from a backup entry.
    bool bound() const { return key != Key::backup && sender != Sender::unknown_device; }
    bool operator==(const Decryption&) const = default;
};

// A room event as the client holds it: its readable form, and the verdict when that came from decryption.
struct ReceivedEvent {
    nlohmann::json event;
    std::optional<Decryption> decryption;  // none: it came in the clear, or no key was at hand yet
};

// The short form kept beside a cached event ("verified/direct"); nothing for a text of another form.
std::string to_text(const Decryption& d);
std::optional<Decryption> decryption_from_text(std::string_view text);

}  // namespace drelt::matrix
