// What the stores keep sealed, read back: the packed fields of a sealed value and the verdict beside an
// event, the machine opening over crypto blobs of any content, and the room, event and send-queue values a
// store hands the layers above. The first byte picks which.
#include "../../matrix/src/store/codec.hpp"
#include "drelt/matrix/decryption.hpp"
#include "drelt/matrix/room/room_info.hpp"
#include "drelt/matrix/store/store.hpp"
#include "world.hpp"

using namespace drelt::fuzz;
namespace matrix = drelt::matrix;

namespace {

matrix::store::Store& store() {
    static auto s = std::move(matrix::store::Store::open(scratch("store"), "fuzz-passphrase-fuzz-passphrase").value());
    return *s;
}

// Blobs by kind and id from a JSON object {"kind": {"id": text}}, with a known pickle key so the pickles
// inside get as far as libolm.
void open_machine_over(const json& blobs) {
    crypto::MemoryCryptoStore st;
    (void)st.save("pickle_key", "own", crypto::SecretString(std::string(43, 'A')));
    for (const auto& [kind, entries] : blobs.items()) {
        if (!entries.is_object()) continue;
        for (const auto& [id, blob] : entries.items())
            (void)st.save(kind, id, crypto::SecretString(blob.is_string() ? blob.get<std::string>() : blob.dump()));
    }
    auto machine = crypto::OlmMachine::open("@me:fuzz", "ME", st);
    if (!machine) return;
    (void)(*machine)->outgoing_requests();
    (void)(*machine)->keys_to_back_up(10);
    (void)(*machine)->missing_sessions();
    json ev{{"type", "m.room.encrypted"},
            {"sender", "@peer:fuzz"},
            {"event_id", "$x"},
            {"content", {{"algorithm", crypto::kMegolmAlgorithm}, {"session_id", "s"}, {"ciphertext", "AAAA"}}}};
    (void)(*machine)->decrypt_room_event("!room:fuzz", ev);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view rest = text_of(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            for (std::size_t n = 0; n < 4; ++n) (void)matrix::store::detail::unpack(rest, n, n + 1);
            (void)matrix::decryption_from_text(rest);
            break;
        case 1: {
            json blobs = json_of(rest);
            if (blobs.is_object()) open_machine_over(blobs);
            break;
        }
        case 2: {
            json info = json_of(rest);
            if (!info.is_discarded()) (void)matrix::room::room_info_from_json(info);
            break;
        }
        case 3: {
            // An event kept with a verdict of any text, then read back.
            auto& events = store().events();
            const auto cut = rest.find('\n');
            const std::string verdict(rest.substr(0, cut));
            const std::string body(cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1));
            matrix::store::CachedEvent e{"$e", body, matrix::decryption_from_text(verdict)};
            (void)events.clear("!room:fuzz");
            (void)events.append("!room:fuzz", std::vector<matrix::store::CachedEvent>{e});
            (void)events.replace_event("!room:fuzz", "$e", body, e.decryption);
            (void)events.items("!room:fuzz", std::nullopt, 10);
            break;
        }
    }
    return 0;
}
