// mxc:// content URIs from any text: what parses has a valid server name and a media id of the allowed
// characters only, and prints back the same.
#include <cctype>
#include <cstdlib>

#include "drelt/matrix/ids.hpp"
#include "world.hpp"

using namespace drelt::fuzz;
namespace matrix = drelt::matrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = text_of(data, size);
    auto uri = matrix::MxcUri::parse(text);
    if (!uri) return 0;
    if (uri->str() != text || uri->media_id().empty()) std::abort();
    if (!matrix::is_valid_server_name(uri->server_name())) std::abort();
    for (char c : uri->media_id())
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) std::abort();
    return 0;
}
