// Matrix identifiers from any text: user ids, room ids, aliases, event ids and server names; a value that
// parses prints back the same.
#include <cstdlib>

#include "drelt/matrix/ids.hpp"
#include "world.hpp"

using namespace drelt::fuzz;
namespace matrix = drelt::matrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = text_of(data, size);
    if (auto u = matrix::UserId::parse(text)) {
        if (u->str() != text) std::abort();
        (void)u->localpart();
        if (!matrix::is_valid_server_name(u->server_name())) std::abort();
    }
    if (auto r = matrix::RoomId::parse(text)) {
        if (r->str() != text) std::abort();
        (void)r->server_name();
    }
    if (auto a = matrix::RoomAlias::parse(text))
        if (a->str() != text) std::abort();
    if (auto e = matrix::EventId::parse(text))
        if (e->str() != text) std::abort();
    (void)matrix::is_valid_server_name(text);
    return 0;
}
