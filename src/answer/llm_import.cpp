// The legend import: a picked file, or the text files gathered from a picked folder, cut into batches,
// screened by the relay's relevance gate (every batch at once), summarised on the "import" lane and
// appended to the active legend. Runs as the task of its command; file reading goes to the blocking
// pool. Nothing is stored before the final append, so any failure leaves the legend as it was.
#include "answer/legend_import.hpp"

#include "answer/route.hpp"
#include "answer/usage.hpp"
#include "base/util.hpp"
#include "core/journal.hpp"
#include "core/profile.hpp"
#include "core/timings.hpp"
#include "legends/legend.hpp"
#include "net/http.hpp"
#include "shell/shell.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace llm {

namespace fs = std::filesystem;

namespace {

constexpr char k_gate_false_hint[] = "licenses, lockfiles, boilerplate, generated code, unrelated configuration";
constexpr char k_gate_instructions[] = "Does this text contain facts about the candidate that belong in a professional profile?";
constexpr char k_gate_true_hint[] = "skills, roles, projects, education, achievements, tools, numbers";
constexpr char k_import_system[] = "You extract candidate context. Output compact markdown only.";
constexpr std::uint32_t k_import_max_tokens = 2000;
constexpr double k_keep_score = 0.5;

using Scores = std::shared_ptr<std::vector<std::optional<double>>>;

runtime::Task<void> gate_into(Scores scores, std::size_t i, runtime::Task<std::optional<double>> gating)
{
    (*scores)[i] = co_await std::move(gating);
}

struct FileRead {
    std::optional<std::string> bytes;
    std::string error; // the whole failure message when bytes is empty
};

// Reads a picked file for import: regular files only, at most one byte past the limit.
FileRead read_import_file(std::string const& path)
{
    FileRead out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        out.error = path + ": " + std::strerror(errno);
        return out;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        out.error = "Not a file: " + path;
        return out;
    }
    std::string bytes;
    bytes.reserve(std::size_t(std::min<std::uint64_t>(std::uint64_t(st.st_size), legend::k_max_bytes + 1)));
    char buf[65536];
    while (bytes.size() < legend::k_max_bytes + 1) {
        std::size_t want = std::min<std::size_t>(sizeof buf, legend::k_max_bytes + 1 - bytes.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.error = path + ": " + std::strerror(errno);
            ::close(fd);
            return out;
        }
        if (n == 0)
            break;
        bytes.append(buf, std::size_t(n));
    }
    ::close(fd);
    out.bytes = std::move(bytes);
    return out;
}

// What the card is told when an import ends: how many characters it added, from how many files.
struct Added {
    std::size_t chars { 0 };
    std::size_t files { 0 };
};

// The common end of both imports: append, journal, payload.
Result<json> finish_import(state::AppState& state, ImportOutcome const& outcome, std::uint64_t bytes, std::size_t files, Added& added)
{
    auto appended = legend::append(state.config.data_dir, legend::legend_active(state), outcome.text);
    if (!appended)
        return util::error("legend append: " + appended.error().message);
    added = Added { *appended, files };
    if (state.journal) {
        state.journal->event("legend_import",
            json { { "bytes", bytes }, { "chars", *appended }, { "chunks", outcome.chunks }, { "files", files }, { "kept", outcome.kept } });
    }
    return Result<json>(boost::system::in_place_value, json(legend::legend_payload(state)));
}

// The name the card shows for the import's source: the file's or folder's own name.
std::string source_name(std::string const& path)
{
    fs::path p = fs::path(path).lexically_normal();
    if (p.filename().empty())
        p = p.parent_path();
    std::string name = util::path_text(p.filename());
    return name.empty() ? path : name;
}

// Every import ends with a word on the card, success or not: the command's reply alone left a
// successful import without any sign, and a failure unseen once the settings were closed.
void tell_card(shell::Shell& app, state::AppState const& state, std::string const& path, bool folder, Result<json> const& result, Added const& added)
{
    json event {
        { "folder", folder },
        { "legend", legend::legend_active(state) },
        { "ok", result.has_value() },
        { "source", source_name(path) },
    };
    if (result) {
        event["chars"] = added.chars;
        event["files"] = added.files;
        // What was added feeds the wisp alone: the card names the profile file the answers read instead,
        // and whether it gives them anything yet.
        event["profile"] = util::path_text(state.config.context_path);
        event["profileHolds"] = profile::holds_name(profile::read(state.config.context_path).holds);
    } else {
        event["error"] = result.error().message;
    }
    app.emit_to("answer", k_import_event, event);
}

}

std::string chunk_text(std::vector<legend::ImportedFile> const& files)
{
    std::string out;
    for (auto const& f : files) {
        out += "### " + f.title + "\n" + f.text;
        if (f.text.empty() || f.text.back() != '\n')
            out += '\n';
    }
    return out;
}

std::vector<std::vector<legend::ImportedFile>> import_batches(std::vector<legend::ImportedFile> const& files)
{
    std::vector<std::vector<legend::ImportedFile>> batches;
    std::vector<legend::ImportedFile> open;
    std::size_t count = 0;
    for (auto const& f : files) {
        if (batches.size() >= k_import_batches)
            break;
        std::size_t n = util::char_count(f.text);
        if (!open.empty() && count + n > k_batch_chars) {
            batches.push_back(std::move(open));
            open.clear();
            count = 0;
            if (batches.size() >= k_import_batches)
                break;
        }
        open.push_back(f);
        count += n;
        if (count >= k_batch_chars) {
            batches.push_back(std::move(open));
            open.clear();
            count = 0;
        }
    }
    if (!open.empty() && batches.size() < k_import_batches)
        batches.push_back(std::move(open));
    return batches;
}

std::vector<std::size_t> kept_batches(std::vector<std::optional<double>> const& scores)
{
    std::vector<std::size_t> all(scores.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    if (std::any_of(scores.begin(), scores.end(), [](auto const& s) { return !s.has_value(); }))
        return all;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (*scores[i] >= k_keep_score)
            kept.push_back(i);
    }
    return kept.empty() ? all : kept;
}

std::optional<double> gate_score(json const& reply)
{
    if (!reply.is_object())
        return std::nullopt;
    std::optional<double> score;
    if (reply.contains("score"))
        score = number_at(reply.at("score"));
    if (!score && reply.contains("answers") && reply.at("answers").is_object()) {
        auto const& answers = reply.at("answers");
        if (answers.contains("keep") && answers.at("keep").is_object() && answers.at("keep").contains("noul"))
            score = number_at(answers.at("keep").at("noul"));
    }
    if (!score)
        return std::nullopt;
    return std::clamp(*score, 0.0, 1.0);
}

runtime::Task<std::optional<double>> tarvik_noul(state::SharedState state, std::string text)
{
    if (!state->http)
        co_return std::nullopt;
    auto route = route::Route::proxy_parts(state->config, route::k_gate_path);
    util::ordered_json body;
    body["false_hint"] = k_gate_false_hint;
    body["instructions"] = k_gate_instructions;
    body["text"] = std::move(text);
    body["true_hint"] = k_gate_true_hint;

    auto limit = state->timings.llm_import.gate_headers;
    http::Request request(route.url, http::Verb::post);
    // The gate carries no lane, so it gets the two plain headers only.
    request.headers = route::headers(route, "");
    request.body = util::dump(body);
    request.headers_timeout = limit;
    // The whole gate step should cost about one gate time-out, so the body gets no more than that.
    request.total_timeout = limit;

    auto reply = co_await state->http->send_for_json(std::move(request));
    if (!reply)
        co_return std::nullopt;
    co_return gate_score(*reply);
}

runtime::Task<std::vector<std::optional<double>>> gate_batches(state::SharedState state, std::vector<std::string> texts, BatchGate gate)
{
    auto scores = std::make_shared<std::vector<std::optional<double>>>(texts.size());
    std::vector<runtime::TaskHandle> gates;
    for (std::size_t i = 0; i < texts.size(); ++i)
        gates.push_back(runtime::spawn(gate_into(scores, i, gate(std::move(texts[i])))));
    co_await runtime::join_all(gates);
    for (auto const& g : gates) {
        if (auto fault = g.fault()) {
            journal::record_panic(fault);
            if (state->journal)
                state->journal->log_error("import", "gate faulted: " + journal::panic_record(fault)["message"].get<std::string>());
        }
    }
    co_return std::move(*scores);
}

runtime::Task<Result<ImportOutcome>> import_folder(shell::Shell& app, state::SharedState state, std::vector<legend::ImportedFile> files,
    std::string label)
{
    auto const& config = state->config;
    route::Route route = route::resolve_route(config);
    auto batches = import_batches(files);

    // Every gate at once: the step waits about one gate time-out, not one per batch.
    std::vector<std::string> texts;
    for (auto const& batch : batches)
        texts.push_back(chunk_text(batch));
    // A named gate: g++ 12 destroys a capturing lambda temporary inside a co_await expression twice.
    BatchGate gate = [state](std::string text) { return tarvik_noul(state, std::move(text)); };
    auto scores = co_await gate_batches(state, std::move(texts), std::move(gate));
    auto kept = kept_batches(scores);

    std::string instruction = "Files from " + label
        + " follow. Extract everything a candidate could be asked about: skills, roles, projects, achievements, education, tools, "
          "numbers. Drop boilerplate, licenses, lockfiles. Keep it under 4000 words.\n\n";
    for (auto i : kept)
        instruction += chunk_text(batches[i]);
    json body {
        { "max_tokens", k_import_max_tokens },
        { "messages",
            json::array({ json { { "content", k_import_system }, { "role", "system" } }, json { { "content", std::move(instruction) }, { "role", "user" } } }) },
    };
    body = route::Route::decorate("import", std::move(body));

    if (!state->http)
        co_return util::error("network: no HTTP client");
    auto const t = state->timings.llm_import;
    http::Request request(route.url, http::Verb::post);
    request.headers = route::headers(route, "import");
    request.body = util::dump(body);
    request.headers_timeout = t.extraction_headers;
    request.total_timeout = t.extraction_total;

    auto began = std::chrono::steady_clock::now();
    auto answered = co_await request_json(*state->http, std::move(request));
    if (auto const* failure = std::get_if<RequestFailure>(&answered))
        co_return util::error(failure->timed_out ? "Import timed out." : failure->message);
    json* reply = &std::get<json>(answered);
    std::string text = util::trim(reply_text(*reply));
    if (text.empty())
        text = util::trim(reply_text(*reply, "reasoning"));
    if (text.empty())
        co_return util::error("The model returned nothing.");

    auto latency_ms = util::ms_since(began);
    json usage = reply->is_object() && reply->contains("usage") ? (*reply)["usage"] : json(nullptr);
    std::uint64_t prompt_tokens = usage_count(usage, "prompt_tokens").value_or(0);
    std::uint64_t completion_tokens = usage_count(usage, "completion_tokens").value_or(text.size() / 4);
    std::optional<double> cost = usage_cost(usage);
    record_usage_ex(app, *state, "import", config.wisp_model, prompt_tokens, completion_tokens, cost, latency_ms);

    co_return ImportOutcome { std::move(text), batches.size(), kept.size() };
}

namespace {

runtime::Task<Result<json>> import_file(shell::Shell& app, state::SharedState state, std::string path, Added& added)
{
    std::string not_a_file = "Not a file: " + path;
    // Only what the user chose in the picker during this run: a page script must not be able to have
    // an arbitrary file read and sent to the relay.
    if (!legend::was_picked(*state, path))
        co_return util::error(not_a_file);
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(path), ec))
        co_return util::error(not_a_file);

    // A named job: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    auto job = [path] { return read_import_file(path); };
    auto read = co_await runtime::spawn_blocking(std::move(job));
    if (!read.bytes)
        co_return util::error(read.error);
    std::string const& bytes = *read.bytes;
    if (bytes.size() > legend::k_max_bytes)
        co_return util::error("That file is larger than " + std::to_string(legend::k_max_bytes / 1'000'000) + " MB.");
    if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr)
        co_return util::error("That file is binary, not text.");
    if (!util::is_utf8(bytes))
        co_return util::error("That file is not UTF-8 text.");

    std::string title = util::path_text(fs::path(path).filename());
    if (title.empty())
        title = "file";
    std::uint64_t size = bytes.size();
    std::vector<legend::ImportedFile> files { legend::ImportedFile { std::move(title), std::move(*read.bytes) } };
    auto outcome = co_await import_folder(app, state, std::move(files), path);
    if (!outcome)
        co_return outcome.error();
    // A single file is never batched for the record: chunks and kept stay 0.
    ImportOutcome recorded { outcome->text, 0, 0 };
    co_return finish_import(*state, recorded, size, 1, added);
}

runtime::Task<Result<json>> import_dir(shell::Shell& app, state::SharedState state, std::string path, Added& added)
{
    std::string not_a_folder = "Not a folder: " + path;
    if (!legend::was_picked(*state, path))
        co_return util::error(not_a_folder);
    std::error_code ec;
    if (!fs::is_directory(fs::path(path), ec))
        co_return util::error(not_a_folder);

    struct Gathered {
        std::vector<legend::ImportedFile> files;
        std::uint64_t total { 0 };
    };
    // A named job: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    auto job = [path] {
        Gathered g;
        legend::collect_into(path, path, g.files, g.total);
        return g;
    };
    auto gathered = co_await runtime::spawn_blocking(std::move(job));
    if (gathered.files.empty())
        co_return util::error("No readable text files in that folder.");
    std::size_t count = gathered.files.size();
    auto outcome = co_await import_folder(app, state, std::move(gathered.files), path);
    if (!outcome)
        co_return outcome.error();
    co_return finish_import(*state, *outcome, gathered.total, count, added);
}

using ImportBody = runtime::Task<Result<json>> (*)(shell::Shell&, state::SharedState, std::string, Added&);

// Runs one import and tells the card how it ended.
runtime::Task<Result<json>> run_import(shell::Shell& app, state::SharedState state, std::string path, bool folder, ImportBody body)
{
    path = util::trim(path);
    Added added;
    auto result = co_await body(app, state, path, added);
    tell_card(app, *state, path, folder, result, added);
    co_return result;
}

}

runtime::Task<Result<json>> cmd_import_legend_file(shell::Shell& app, state::SharedState state, std::string path)
{
    co_return co_await run_import(app, std::move(state), std::move(path), false, import_file);
}

runtime::Task<Result<json>> cmd_import_legend_folder(shell::Shell& app, state::SharedState state, std::string path)
{
    co_return co_await run_import(app, std::move(state), std::move(path), true, import_dir);
}

}
