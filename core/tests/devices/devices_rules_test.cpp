// The device rows, the records document and the refusals of a device deletion, without a server.
#include <gtest/gtest.h>

#include "drelt/core/account/devices.hpp"

namespace drelt::core::devices {
namespace {

using nlohmann::json;
using matrix::api::Device;

// Checks the device rules as plain function calls: a listed device and the records object give a
// row, the records document is edited in place, and the error of a deletion becomes a word and a
// text. The edits tell by their results whether anything changed, so several tests run the same
// edit twice and expect the second to do nothing. This helper fills just the id, the name and the
// seen time of a device.
Device device(std::string id, std::optional<std::string> name, std::optional<int64_t> seen = std::nullopt) {
    Device d;
    d.device_id = std::move(id);
    d.display_name = std::move(name);
    d.last_seen_ts = seen;
    return d;
}

// One case of the row table. With `record` null the display name alone decides; otherwise the
// record is stored under the device's id before the row is built.
struct RowCase {
    const char* what;
    std::optional<std::string> display;
    json record;  // null: no record
    const char* kind;
    const char* name;
};

class Rows : public ::testing::TestWithParam<RowCase> {};

TEST_P(Rows, KindAndNameComeFromTheRecordElseTheDisplayName) {
    const auto& c = GetParam();
    json records = json::object();
    if (!c.record.is_null()) records["D"] = c.record;
    // The own id is "ME" and the device is "D", so no case may come out as `mine`.
    const DeviceRow row = device_row(device("D", c.display), records, std::string("ME"));
    EXPECT_EQ(row.kind, c.kind);
    EXPECT_EQ(row.name, c.name);
    EXPECT_FALSE(row.mine);
}

// A record wins over the display name field by field, and only with a usable value: kind "tablet"
// falls back to the name rule and gives "phone", and a name of 5 leaves "x". "Дрелтик" begins like
// "Дрелт" but matches no rule, so a bare prefix is not enough. The lambda turns `what` into the
// test's name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Devices, Rows,
    ::testing::Values(RowCase{"computer_by_name", "Дрелт · компьютер · дом", nullptr, "computer", "Компьютер"},
                      RowCase{"drelt_phone", "Дрелт", nullptr, "phone", "Телефон"},
                      RowCase{"drelt_phone_with_model", "Дрелт · Pixel", nullptr, "phone", "Телефон"},
                      RowCase{"kavu_phone", "Каву · x", nullptr, "phone", "Телефон"},
                      RowCase{"kavu_alone", "Каву", nullptr, "phone", "Телефон"},
                      RowCase{"no_rule_keeps_its_name", "Дрелтик", nullptr, "", "Дрелтик"},
                      RowCase{"blank_display_name_trimmed", "  Дрелтик \t", nullptr, "", "Дрелтик"},
                      RowCase{"nothing_at_all", std::nullopt, nullptr, "", "Устройство"},
                      RowCase{"record_kind_unknown_kind_by_name", "Дрелт", json{{"kind", "tablet"}}, "phone",
                              "Телефон"},
                      RowCase{"record_kind_wins", "Дрелт", json{{"kind", "computer"}}, "computer", "Компьютер"},
                      RowCase{"record_name_wins", "Дрелт", json{{"name", " Ноутбук "}}, "phone", "Ноутбук"},
                      RowCase{"record_name_not_text", "x", json{{"name", 5}}, "", "x"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(DeviceRows, OwnRowFirstThenNewestSeenStableAndUnseenLast) {
    // ME leads although it was seen at 1, the oldest time. C follows with 300, then A and E, which
    // tie at 100 and keep their listed order. B has no time and F has 0; both count as unseen and
    // also keep their order.
    const std::vector<Device> listed = {device("A", "a", 100), device("B", "b"), device("C", "c", 300),
                                        device("ME", "me", 1), device("E", "e", 100), device("F", "f", 0)};
    const auto rows = sorted_rows(listed, json::object(), std::string("ME"));
    std::vector<std::string> order;
    for (const auto& r : rows) order.push_back(r.id);
    EXPECT_EQ(order, (std::vector<std::string>{"ME", "C", "A", "E", "B", "F"}));
    EXPECT_TRUE(rows[0].mine);
    EXPECT_EQ(rows[1].seen, 300u);
}

TEST(DeviceRows, RowSerialisesWithItsKeysInOrderAndNullAlias) {
    DeviceRow row{"D", "", "Устройство", std::nullopt, 0, false};
    // The text is compared because two parsed objects would be equal whatever the order of their
    // keys.
    EXPECT_EQ(to_json(row).dump(), R"({"id":"D","kind":"","name":"Устройство","alias":null,"seen":0,"mine":false})");
    json records = {{"D", {{"alias", "  Рабочий  "}}}};
    // Without an own id a row is still built, and the alias comes out trimmed.
    EXPECT_EQ(device_row(device("D", "x", 5), records, std::nullopt).alias, "Рабочий");
}

TEST(OwnRecord, LongComputerNameIsCutTo40AndTheNextPutWritesNothing) {
    const std::string fifty(50, 'n');
    // The whole document goes in, so keys beside `devices` and the records of other devices must
    // outlive the edits below.
    json doc = records_in_shape(json{{"other", 1}, {"devices", {{"ME", {{"alias", "мой"}}}, {"X", {{"name", "x"}}}}}});
    EXPECT_TRUE(put_own_record(doc, "ME", fifty));
    EXPECT_EQ(doc["devices"]["ME"]["name"], std::string(40, 'n'));
    EXPECT_EQ(doc["devices"]["ME"]["kind"], "computer");
    EXPECT_EQ(doc["devices"]["ME"]["alias"], "мой");
    EXPECT_EQ(doc["other"], 1);
    EXPECT_EQ(doc["devices"]["X"]["name"], "x");
    // The name is cut before it is compared: 50 letters become the stored 40, so nothing differs.
    // Comparing the uncut name would report a change every time.
    EXPECT_FALSE(put_own_record(doc, "ME", fifty));
    // Characters, not bytes.
    std::string cyrillic;
    for (int i = 0; i < 50; ++i) cyrillic += "ж";
    EXPECT_TRUE(put_own_record(doc, "ME", cyrillic));
    // Each letter takes two bytes, so 50 of them are 100 bytes and the 40 kept are 80. A cut at 40
    // bytes would leave 20 letters.
    EXPECT_EQ(doc["devices"]["ME"]["name"].get<std::string>().size(), 80u);
}

TEST(OwnRecord, DocumentsOutOfShapeAreMendedAndARecordThatIsNoObjectReplaced) {
    // In turn: no content, an array, `devices` as a number, and an own record that is a string.
    // Each must end with the same fresh own record.
    for (const json& content : {json(nullptr), json::array(), json{{"devices", 3}}, json{{"devices", {{"ME", "x"}}}}}) {
        json doc = records_in_shape(content);
        ASSERT_TRUE(doc["devices"].is_object()) << content.dump();
        EXPECT_TRUE(put_own_record(doc, "ME", "дом"));
        EXPECT_EQ(doc["devices"]["ME"], (json{{"name", "дом"}, {"kind", "computer"}})) << content.dump();
    }
}

TEST(Merge, RecordsOfDevicesGoneGoButTheOwnRecordStays) {
    json doc = records_in_shape(json{{"devices", {{"GONE", {{"name", "g"}}}, {"A", {{"name", "a"}}},
                                                  {"ME", {{"name", "дом"}, {"kind", "computer"}}}}}});
    // GONE and ME are both absent from the listed devices, yet only GONE counts as removed. The
    // own record already has this name and kind, so `own_changed` stays false.
    const Merge m = merge_records(doc, {device("A", "a")}, std::string("ME"), "дом");
    EXPECT_EQ(m.removed, 1u);
    EXPECT_FALSE(m.own_changed);
    EXPECT_FALSE(doc["devices"].contains("GONE"));
    EXPECT_TRUE(doc["devices"].contains("ME"));
    const Merge again = merge_records(doc, {device("A", "a")}, std::string("ME"), "дом");
    EXPECT_EQ(again.removed, 0u);
    EXPECT_FALSE(again.own_changed);
}

TEST(Alias, TrimmedCutTo40AndABlankAliasTakesAnEmptyRecordAway) {
    json doc = records_in_shape(json::object());
    // Trimming comes before the cut: 48 characters become 45 and then 40. Cutting first would
    // spend two places on the leading blanks and keep 38 letters.
    set_alias(doc, "NEW", "  " + std::string(45, 'a') + " ");
    EXPECT_EQ(doc["devices"]["NEW"], (json{{"alias", std::string(40, 'a')}}));
    // The alias was the record's only key, so the record goes with it. K below loses its alias but
    // stays, because it still has a name.
    set_alias(doc, "NEW", "   ");
    EXPECT_FALSE(doc["devices"].contains("NEW"));
    doc["devices"]["K"] = {{"name", "k"}, {"alias", "x"}};
    set_alias(doc, "K", "");
    EXPECT_EQ(doc["devices"]["K"], (json{{"name", "k"}}));
}

TEST(Refusals, TheSecondRequestsAnswersAreToldApart) {
    auto matrix_error = [](long status, std::string code, json body = nullptr) {
        matrix::Error e;
        e.kind = matrix::ErrorKind::Matrix;
        e.status = status;
        e.errcode = std::move(code);
        e.body = std::move(body);
        return e;
    };
    // A wrong password in Matrix user-interactive authentication is answered with 401 and the
    // challenge again. The error code may be empty then, as in the second case, so the code alone
    // cannot decide.
    const json challenge = {{"session", "s"}, {"flows", {{{"stages", {"m.login.password"}}}}}};
    struct Case {
        matrix::Error error;
        std::string word, text;
    };
    // A 403 counts as a wrong password even without a challenge, 429 has its own answer, and a
    // server error and a failed connection share one.
    const std::vector<Case> cases = {
        {matrix_error(401, "M_FORBIDDEN", challenge), "пароль не подошёл", "Пароль не подошёл."},
        {matrix_error(401, "", challenge), "пароль не подошёл", "Пароль не подошёл."},
        {matrix_error(403, "M_FORBIDDEN"), "пароль не подошёл", "Пароль не подошёл."},
        {matrix_error(429, "M_LIMIT_EXCEEDED"), "много попыток", "Слишком много попыток — подожди минуту."},
        {matrix_error(500, "M_UNKNOWN"), "сервер отказал", "Сервер не ответил — попробуй позже."},
        {matrix::Error::transport(matrix::ErrorKind::Transport, "no route"), "сервер отказал",
         "Сервер не ответил — попробуй позже."},
    };
    for (const auto& c : cases) {
        const Refusal r = refusal_of(c.error);
        EXPECT_EQ(r.word, c.word) << c.error.describe();
        EXPECT_EQ(r.text, c.text) << c.error.describe();
    }
}

}  // namespace
}  // namespace drelt::core::devices
