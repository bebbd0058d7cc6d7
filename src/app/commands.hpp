// The command dispatcher: the single entry point for the pages' calls. It holds the table of every
// command the pages may call with its arguments and its kind, decodes the argument object, and runs the
// body either at once on the main thread (synchronous commands, which must stay quick) or as a task on
// the shared runtime (asynchronous commands, which reply when they end). The bodies the core owns live
// here; the others belong to their modules and are only routed. A command whose module is not built
// yet has an entry without a body and is refused as unknown until the body exists.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "shell/shell.hpp"
#include "core/state.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

using json = nlohmann::json;
using util::Result;

enum class Kind { Sync, Async };
enum class Type { String, Bool, Unsigned, Number, Any };
enum class Need { Required, Optional };

struct Param {
    std::string_view key;
    Type type;
    Need need { Need::Required };
};

// What a body is given besides its arguments.
struct Context {
    shell::Shell& app;
    state::SharedState state;
};

using SyncBody = Result<json> (*)(Context const& ctx, json const& args);
// A synchronous body whose reply is a record with a declared field order, kept on the way to the page.
using OrderedBody = Result<nlohmann::ordered_json> (*)(Context const& ctx, json const& args);
using AsyncBody = runtime::Task<Result<json>> (*)(Context ctx, json args);
// An asynchronous body whose reply keeps its declared field order.
using OrderedAsyncBody = runtime::Task<Result<nlohmann::ordered_json>> (*)(Context ctx, json args);

struct Command {
    std::string_view name;
    Kind kind;
    std::vector<Param> params;
    SyncBody sync { nullptr };
    AsyncBody async { nullptr };
    OrderedBody ordered { nullptr };
    OrderedAsyncBody ordered_async { nullptr };

    bool built() const { return sync != nullptr || async != nullptr || ordered != nullptr || ordered_async != nullptr; }
};

// Every command of the pages, in one table.
std::vector<Command> const& table();
// The entry whose name matches exactly (case and all); null for any other text.
Command const* find(std::string_view name);

// Reads the call's arguments by the command's parameters into an object of decoded values. A missing
// required key, a null one or a value of the wrong type throws shell::ArgError naming the key and the
// command; keys the command does not know are ignored.
json decode(shell::Invoke const& call, Command const& command);

// The invoke handler: true when the command is known (it has replied or will reply), false otherwise.
bool dispatch(shell::Shell& app, state::SharedState const& state, shell::Invoke const& call);

}
