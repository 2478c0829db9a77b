// The account sections at the helper service, the birth data and the birth-place search.
#include "drelt/core/account/account_sections.hpp"

#include "drelt/core/astro/astro.hpp"
#include "drelt/core/base/config.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/service_client.hpp"
#include "drelt/core/groups/group_service.hpp"
#include "base/text.hpp"

namespace drelt::core::settings {

namespace asio = boost::asio;
using nlohmann::json;

// Reads and writes the account's sections kept by the helper service; only "name" and "birth" may
// be written from here. Each read yields the section's data together with its revision, and each
// write sends the whole data back with the revision it was made from. When the service answers
// that the revision is outdated, the section is read again and the same change is applied to the
// newer data, for a limited number of attempts. The birth data has its own entry point on top of
// this loop, and a successful birth write drops the stored chart.
bool writable_section(std::string_view section) {
    return section == "name" || section == "birth";
}

// Reads tolerantly: a missing or misshapen level returns the defaults of SectionRead instead of an
// error, so a section never written looks like an untouched one. Data and revision are checked
// apart, so a bad "rev" does not cost the data.
SectionRead section_of(const json& answer, std::string_view section) {
    SectionRead out;
    if (!answer.is_object()) return out;
    auto sections = answer.find("sections");
    if (sections == answer.end() || !sections->is_object()) return out;
    auto entry = sections->find(std::string(section));
    if (entry == sections->end() || !entry->is_object()) return out;
    if (auto data = entry->find("data"); data != entry->end() && data->is_object()) out.data = *data;
    // Negative, fractional and textual revisions all read as 0; non-negative integers arrive unsigned.
    if (auto rev = entry->find("rev"); rev != entry->end() && rev->is_number_unsigned())
        out.rev = rev->get<std::uint64_t>();
    return out;
}

// The ordered JSON type keeps insertion order at the top level, so revision 4 with data
// {"date":"x"} gives {"base":4,"data":{"date":"x"}}.
std::string write_body(std::uint64_t base, const json& data) {
    nlohmann::ordered_json body;
    body["base"] = base;
    body["data"] = data;
    return body.dump();
}

// Asks for the account as a whole and picks the one section out of the answer. A failed request is
// an error here, while a section absent from the answer is not.
asio::awaitable<Result<SectionRead, std::string>> account_sections_get(Core& core, std::string section) {
    group::QueryPairs since{{"since", "0"}};
    auto answer = co_await group::service_request(core, "GET", "/account", std::move(since));
    if (!answer) co_return fail(std::move(answer.error()));
    co_return section_of(*answer, section);
}

namespace {

// A conflict is a value and not an error, which lets the caller tell "read again and retry" from a
// failure that ends the attempts.
enum class PutOutcome { written, conflict };

// One PUT of the whole content with the revision it was made from; the answer's body is never read.
asio::awaitable<Result<PutOutcome, std::string>> put_once(Core& core, const std::string& section,
                                                          std::uint64_t base, const json& data) {
    auto client = lib::service_client(group::service_timeout);
    if (!client) co_return fail(std::move(client.error()));
    auto token = co_await core.access_token();
    if (!token) co_return fail(std::move(token.error()));
    lib::ServiceRequest request;
    request.method = "PUT";
    request.url = config::service_base() + "/account/" + section;
    request.headers = {lib::bearer_header(*token), "Content-Type: application/json"};
    request.body = write_body(base, data);
    auto answer = co_await (*client)->send(std::move(request));
    // The transport's own error is replaced by the common text for an unreachable service.
    if (!answer) co_return fail(std::string(group::service_unreachable));
    // Status 409 means the base revision is no longer the current one; nothing is reported to the
    // user yet, since the caller may still succeed.
    if (answer->status == 409) {
        journal::write(false, "раздел " + section + ": правка с другого устройства, пишу снова");
        co_return PutOutcome::conflict;
    }
    if (answer->status >= 200 && answer->status <= 299) {
        journal::write(false, "раздел " + section + " записан");
        co_return PutOutcome::written;
    }
    // Whatever is neither 409 nor 2xx ends here, redirects included, and the status goes into both
    // the journal and the user's text.
    const std::string status = std::to_string(answer->status);
    journal::write(true, "раздел " + section + ": служба ответила " + status);
    co_return fail("Не сохранилось: служба Дрелта ответила " + status + ".");
}

}  // namespace

// Read, change, write, repeated on conflict. Say `first` carries revision 4 while the service is
// at 5: the PUT with base 4 gets 409, the second pass reads revision 5, applies `change` to that
// data and sends base 5. `change` can therefore run several times and must give a proper result on
// each run. On success the data as written is returned.
asio::awaitable<Result<json, std::string>> account_section_change(Core& core, std::string section,
                                                                  SectionChange change,
                                                                  std::optional<SectionRead> first) {
    if (!writable_section(section)) co_return fail(std::string(unknown_section));
    for (int attempt = 0; attempt < section_attempts; ++attempt) {
        SectionRead read;
        // A read supplied by the caller serves the first attempt only; after a conflict it is
        // outdated, so later attempts fetch the section anew.
        if (attempt == 0 && first) {
            read = std::move(*first);
        } else {
            auto got = co_await account_sections_get(core, section);
            if (!got) co_return fail(std::move(got.error()));
            read = std::move(*got);
        }
        // Applied to what was just read, so a conflicting write of another device is built on, not undone.
        json next = change(std::move(read.data));
        // A section's data must be an object, so another result of `change` stops here before
        // anything is sent.
        if (!next.is_object()) co_return fail(std::string(unknown_section));
        auto put = co_await put_once(core, section, read.rev, next);
        if (!put) co_return fail(std::move(put.error()));
        if (*put == PutOutcome::written) co_return next;
    }
    // Reached when each attempt ended in a conflict.
    co_return fail(std::string(always_changing));
}

asio::awaitable<Status> account_section_put(Core& core, std::string section, json data) {
    if (!writable_section(section) || !data.is_object()) co_return fail(std::string(unknown_section));
    // Ignores what was read and returns a copy of the new data, so a retry after a conflict still
    // has it. Here the last writer wins.
    SectionChange replace = [data](json) { return data; };
    // Worked out before `section` is moved into the call below.
    const bool birth = section == "birth";
    auto written = co_await account_section_change(core, std::move(section), std::move(replace));
    if (!written) co_return fail(std::move(written.error()));
    if (birth) astro::drop_chart();
    co_return Status{};
}

asio::awaitable<Result<json, std::string>> account_part(Core& core, std::string name) {
    if (!writable_section(name)) co_return fail(std::string(unknown_section));
    auto read = co_await account_sections_get(core, name);
    if (!read) co_return fail(std::move(read.error()));
    co_return std::move(read->data);
}

// An empty `field` clears the birth data and ignores `value`; otherwise one member is set and the
// others stay. With {"date":"a","time":"b"}, field "time" and value "c" give
// {"date":"a","time":"c"}.
asio::awaitable<Result<json, std::string>> set_birth(Core& core, std::string field, json value) {
    std::optional<SectionRead> first;
    SectionChange change;
    if (field.empty()) {
        // Clearing needs no earlier data, so `first` stays empty and the write loop does its own
        // read for the revision.
        change = [](json) { return json::object(); };
    } else {
        auto read = co_await account_sections_get(core, "birth");
        if (!read) co_return fail(std::move(read.error()));
        if (field != "date" && field != "time" && field != "place")
            co_return fail(std::string(unknown_field));
        // Handing this read on spares the loop a second GET for its first attempt.
        first = std::move(*read);
        change = [field, value](json current) {
            current[field] = value;
            return current;
        };
    }
    auto written = co_await account_section_change(core, "birth", std::move(change), std::move(first));
    // The chart is dropped only after a successful write; a failed one leaves the birth data it
    // was made from as it was.
    if (written) astro::drop_chart();
    co_return written;
}

asio::awaitable<Result<json, std::string>> birth_cities(Core& core, std::string q) {
    group::QueryPairs query{{"q", chat::text::trim(q)}};
    auto answer = co_await group::service_request(core, "GET", "/astro/cities", std::move(query));
    if (!answer) co_return fail(std::move(answer.error()));
    // An answer without a "cities" array counts as nothing found, not as a failure.
    json rows = json::array();
    if (answer->is_object())
        if (auto cities = answer->find("cities"); cities != answer->end() && cities->is_array())
            rows = *cities;
    journal::write(false, "места рождения: найдено " + std::to_string(rows.size()));
    co_return rows;
}

}  // namespace drelt::core::settings
