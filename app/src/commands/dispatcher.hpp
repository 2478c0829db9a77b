#pragma once
// The one entry from the page into the program: find the command, decode its arguments by key, run it.
#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <boost/asio/strand.hpp>
#include <span>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "commands/command_watch.hpp"

namespace drelt::app {

// The closed list of commands, in the order of its source.
std::span<const CommandEntry> command_table();

// The entry of exactly this name, or nullptr. Allocates nothing.
const CommandEntry* find_command(std::string_view name);

// Decodes one keyed argument of the named command from the invocation, or answers the rejection text.
Result<ArgValue, std::string> decode_arg(std::string_view command, const Param& param, Invocation& inv);

// Decodes every argument of the entry in table order; the first failure is the answer. The invocation moves
// into the call only on success, so a failure can still be answered through it.
Result<Call, std::string> decode_call(const CommandEntry& entry, const Context& ctx, Invocation& inv);

// Wipes what a secret argument left in the call: the decoded text and its member of the arguments.
void wipe_secrets(const CommandEntry& entry, Call& call);

// Overwrites a text with zeros, all of its buffer, before it is freed.
void wipe_text(std::string& text);

// The rejection of a name that is no command.
std::string unknown_command_text(std::string_view name);

// The answer of a row whose body is not built yet.
std::string pending_text(std::string_view name);

// The answer to a command that comes while the program quits.
inline constexpr std::string_view quitting_text = "Программа закрывается.";

class Dispatcher {
public:
    // Sync commands run on the delivering thread, async ones as tasks on `runtime`. Core commands are
    // watched for answers that do not come (by a watch of 30 s sweeping on `runtime` when none is given).
    Dispatcher(Context ctx, boost::asio::any_io_executor runtime, std::shared_ptr<CommandWatch> watch = {});

    // The managed state, set once by the setup step.
    void manage(std::shared_ptr<core::Core> core) { ctx_.core = std::move(core); }

    // True when the name is a command (the invocation is then answered by it, now or later); false hands it
    // back unanswered.
    bool invoke_handler(Invocation& inv);

    // invoke_handler, with an unknown name rejected as the framework would.
    void invoke(Invocation inv);

    // The program quits: every command from now on is refused, so nothing new reaches the core.
    void close() { closed_.store(true); }

private:
    Context ctx_;
    boost::asio::any_io_executor runtime_;
    // The open chat's commands start here, in invocation order (see `uses_chat`).
    boost::asio::any_io_executor chat_order_;
    std::shared_ptr<CommandWatch> watch_;
    std::atomic<bool> closed_{false};
};

}  // namespace drelt::app
