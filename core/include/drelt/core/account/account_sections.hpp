#pragma once
// The account's sections at the helper service ("name" and "birth", shared by every device of the
// account), each a JSON object with a revision; the birth data kept in "birth" and the birth-place search.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "drelt/core/state/core.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::settings {

inline constexpr const char* unknown_section = "такого раздела не прошу";
inline constexpr const char* always_changing =
    "Раздел всё время меняется на другом устройстве — попробуй ещё раз.";
inline constexpr const char* unknown_field = "неизвестное поле";
inline constexpr int section_attempts = 3;

struct SectionRead {
    nlohmann::json data = nlohmann::json::object();
    std::uint64_t rev = 0;
};

// "name" and "birth", byte for byte: the only sections this program reads and writes.
bool writable_section(std::string_view section);
// One section of the account answer: data that is no object reads as {}, a revision that is no
// non-negative whole number as 0, a missing section (or answer) as ({}, 0).
SectionRead section_of(const nlohmann::json& answer, std::string_view section);
// {"base":…,"data":…}, in that order.
std::string write_body(std::uint64_t base, const nlohmann::json& data);

// GET "/account?since=0"; the helper-service request's failure text unchanged, no retry.
boost::asio::awaitable<Result<SectionRead, std::string>> account_sections_get(Core& core,
                                                                              std::string section);

// A change of a section's content: gets the content as just read, answers the content to write.
using SectionChange = std::function<nlohmann::json(nlohmann::json current)>;
// Reads the revision, applies the change to the content read and writes the result with that revision
// as `base`. Another device's write meanwhile (409) makes it read again and apply the change to what
// that device wrote, so neither write is lost; three conflicts in a row give up. `first` is a read the
// caller already made, used for the first attempt. Answers the content written.
boost::asio::awaitable<Result<nlohmann::json, std::string>> account_section_change(
    Core& core, std::string section, SectionChange change, std::optional<SectionRead> first = std::nullopt);
// The section's whole content replaced by `data`.
boost::asio::awaitable<Status> account_section_put(Core& core, std::string section, nlohmann::json data);

// `account_part` {name}: the data of "name" or "birth".
boost::asio::awaitable<Result<nlohmann::json, std::string>> account_part(Core& core, std::string name);
// `set_birth` {field, value}: one member of "birth" set (`date`, `time`, `place`), or with field "" the
// whole section cleared; answers the content written.
boost::asio::awaitable<Result<nlohmann::json, std::string>> set_birth(Core& core, std::string field,
                                                                      nlohmann::json value);
// `birth_cities` {q}: the service's rows for the trimmed text, in its order; [] when it gives no array.
boost::asio::awaitable<Result<nlohmann::json, std::string>> birth_cities(Core& core, std::string q);

}  // namespace drelt::core::settings
