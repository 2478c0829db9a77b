#pragma once
// What a hostile member can put into a chat: each row one event of a type and content any member may
// send, each field of another type or shape than the program reads it as. The live test sends them through
// the peer, the item tests feed them to the item builder, and the fuzz target starts from them.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace drelt::hostile {

struct Row {
    std::string name;
    std::string type;  // the event type
    nlohmann::json content;
};

// `target` names an earlier message of the chat (replies, edits, reactions and list operations point at
// it); `big` is the length of the long body (a plain room takes 60 KB; an encrypted event must stay under
// the server's 64 KB once sealed and Base64-encoded).
inline std::vector<Row> rows(const std::string& target, std::size_t big = 60'000) {
    using nlohmann::json;
    const auto text = [](json extra) {
        json c = {{"msgtype", "m.text"}, {"body", "враждебное"}};
        c.update(extra);
        return c;
    };
    const auto article = [&](json doc) {
        return text({{"ru.dastrin.drelt.article", true}, {"ru.dastrin.drelt.doc", std::move(doc)}});
    };
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<b>";
    deep += "глубоко";
    for (int i = 0; i < 5000; ++i) deep += "</b>";
    return {
        {"rel_type a number", "m.room.message", text({{"m.relates_to", {{"rel_type", 7}, {"event_id", target}}}})},
        {"replace with a number for event_id", "m.room.message",
         text({{"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", 7}}},
               {"m.new_content", {{"msgtype", "m.text"}, {"body", "правка"}}}})},
        {"m.new_content a string", "m.room.message",
         text({{"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}, {"m.new_content", "правка"}})},
        {"m.in_reply_to.event_id an object", "m.room.message",
         text({{"m.relates_to", {{"m.in_reply_to", {{"event_id", {{"id", target}}}}}}}})},
        {"msgtype a number, body a list", "m.room.message", {{"msgtype", 7}, {"body", json::array({1, 2})}}},
        {"article document a string", "m.room.message", article("документ")},
        {"article with a null block", "m.room.message",
         article({{"v", 1}, {"b", json::array({nullptr, {{"t", "p"}, {"h", "абзац"}}})}})},
        {"article table with rows [1]", "m.room.message",
         article({{"v", 1}, {"b", json::array({{{"t", "tb"}, {"rows", json::array({1})}}})}})},
        {"in-chat list whose items are a number", "m.room.message",
         text({{"ru.dastrin.drelt.list", {{"t", "Список"}, {"i", 7}}}})},
        {"list operation with a null id", "m.room.message",
         {{"msgtype", "m.notice"},
          {"body", "отметка"},
          {"ru.dastrin.drelt.list.op", {{"of", target}, {"id", nullptr}, {"d", true}}}}},
        {"quote mark a number", "m.room.message",
         text({{"ru.dastrin.drelt.quote", 7}, {"m.relates_to", {{"m.in_reply_to", {{"event_id", target}}}}}})},
        {"call recording mark an object", "m.room.message",
         {{"msgtype", "m.audio"},
          {"body", "запись"},
          {"url", "mxc://localhost/nothing"},
          {"ru.dastrin.drelt.callrec", {{"a", {{"b", json::array({1, {{"c", nullptr}}})}}}}}}},
        {"reaction whose key is a number", "m.reaction",
         {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target}, {"key", 7}}}}},
        {"image whose info is a string and url a number", "m.room.message",
         {{"msgtype", "m.image"}, {"body", "картинка"}, {"info", "сведения"}, {"url", 7}}},
        {"file whose file is an array", "m.room.message",
         {{"msgtype", "m.file"}, {"body", "файл"}, {"file", json::array({1, "x"})}}},
        {"formatted body 5,000 tags deep", "m.room.message",
         text({{"format", "org.matrix.custom.html"}, {"formatted_body", deep}})},
        {"long body", "m.room.message", text({{"body", std::string(big, 'A')}})},
    };
}

}  // namespace drelt::hostile
