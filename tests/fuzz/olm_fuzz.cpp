// To-device events and Olm payloads into a real machine. The first byte picks the way in: a to-device
// event as the server would hand it; an Olm plaintext from the known peer; a payload of a chosen type from
// the peer with the input as its content; or a Megolm plaintext of a room event, decrypted.
#include "world.hpp"

using namespace drelt::fuzz;

namespace {

const char* const kTypes[] = {"m.room_key",       "m.forwarded_room_key", "m.room_key.withheld", "m.dummy",
                              "m.secret.send",    "m.room_key_request",  "m.key.verification.start",
                              "org.example.thing"};

OlmWorld& world() {
    static OlmWorld w;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    OlmWorld& w = world();
    const std::uint8_t mode = data[0] % 4;
    const std::uint8_t pick = data[1];
    const std::string_view rest = text_of(data + 2, size - 2);
    switch (mode) {
        case 0: {
            json event = json_of(rest);
            if (event.is_object()) w.changes({event});
            break;
        }
        case 1:
            w.deliver(rest);
            break;
        case 2: {
            json content = json_of(rest);
            if (!content.is_discarded())
                w.deliver(w.payload(kTypes[pick % std::size(kTypes)], content).dump());
            break;
        }
        case 3: {
            auto decrypted = w.me->decrypt_room_event(OlmWorld::room, w.room_event(rest, pick & 1 ? "PEER" : "OTHER"));
            if (decrypted) (void)decrypted->info.verdict();
            break;
        }
    }
    return 0;
}
