/*
 * Turns a Decryption into text of the form sender/key and back. Both directions go through the
 * same two tables, so text that to_text writes for listed values is read back as the same pair.
 * Changing a name there also changes which stored text can still be read.
 */
#include "drelt/matrix/decryption.hpp"

#include <array>
#include <utility>

namespace drelt::matrix {
namespace {

constexpr std::array<std::pair<Decryption::Sender, std::string_view>, 4> senders{{
    {Decryption::Sender::verified, "verified"},
    {Decryption::Sender::signed_device, "signed"},
    {Decryption::Sender::unsigned_device, "unsigned"},
    {Decryption::Sender::unknown_device, "unknown"},
}};
constexpr std::array<std::pair<Decryption::Key, std::string_view>, 3> keys{{
    {Decryption::Key::direct, "direct"},
    {Decryption::Key::forwarded, "forwarded"},
    {Decryption::Key::backup, "backup"},
}};

template <typename T, std::size_t N>
std::string_view name_of(const std::array<std::pair<T, std::string_view>, N>& names, T value) {
    for (const auto& [v, name] : names)
        if (v == value) return name;
    // A value missing from the table gives an empty view, so to_text would write "/direct" for an
    // unlisted sender, and value_of finds no entry for that empty name.
    return {};
}

template <typename T, std::size_t N>
std::optional<T> value_of(const std::array<std::pair<T, std::string_view>, N>& names, std::string_view text) {
    for (const auto& [v, name] : names)
        if (name == text) return v;
    return std::nullopt;
}

}  // namespace

std::string to_text(const Decryption& d) {
    std::string out(name_of(senders, d.sender));
    out.push_back('/');
    out.append(name_of(keys, d.key));
    return out;
}

std::optional<Decryption> decryption_from_text(std::string_view text) {
    // The split is at the first slash: "signed/backup/x" leaves "backup/x" as the key, which
    // matches nothing, so the result is nullopt.
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto sender = value_of(senders, text.substr(0, slash));
    auto key = value_of(keys, text.substr(slash + 1));
    if (!sender || !key) return std::nullopt;
    return Decryption{*sender, *key};
}

}  // namespace drelt::matrix
