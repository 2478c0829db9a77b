#pragma once
// A command handed to the dispatcher as the page sends it, and its one answer awaited.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"

namespace drelt::app::test {

// One command's answer.
struct Answered {
    bool ok = false;
    nlohmann::json value;  // the answer, or the error text as a JSON string
    std::string raw;       // the answer's JSON text, keys in the writer's order
};

// Hands the invocation to the dispatcher and waits for its one answer; one that comes too late is dropped.
inline Answered answer_of(Dispatcher& dispatcher, Invocation inv,
                          std::chrono::seconds limit = std::chrono::seconds(120)) {
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Answered> out;
    };
    auto slot = std::make_shared<Slot>();
    inv.responder = Responder([slot](bool ok, std::string text) {
        std::lock_guard lk(slot->m);
        slot->out = Answered{ok, nlohmann::json::parse(text), text};
        slot->cv.notify_all();
    });
    dispatcher.invoke(std::move(inv));
    std::unique_lock lk(slot->m);
    slot->cv.wait_for(lk, limit, [&] { return slot->out.has_value(); });
    return slot->out ? *slot->out : Answered{false, "no answer", ""};
}

}  // namespace drelt::app::test
