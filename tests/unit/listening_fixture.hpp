// Shared set-up of the listening tests: a private folder, an AppState with a real journal and health
// log in it (a test shortens its timings there before it starts anything), a headless shell that
// records events, and helpers that wait with a deadline and read the records. Each test stops its
// capture at the end so that no task outlives it.
#pragma once

#include "listening/audio.hpp"
#include "core/audio_queue.hpp"
#include "core/health.hpp"
#include "core/journal.hpp"
#include "shell/headless/headless_shell.hpp"
#include "core/state.hpp"
#include "listening/stt.hpp"

#include "core_test_support.hpp"
#include "test_support/block_on.hpp"
#include "test_support/eventually.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace listening_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::json;

using test_support::eventually;

// The shells stay alive until the process ends: a detached task that has not yet noticed its
// generation moved may still emit into one.
inline shell::HeadlessShell& lasting_shell()
{
    // Never destroyed, not even at exit: the runtime's threads outlive static destruction.
    static std::mutex mutex;
    static auto* shells = new std::vector<std::unique_ptr<shell::HeadlessShell>>();
    std::lock_guard lock(mutex);
    shells->push_back(std::make_unique<shell::HeadlessShell>());
    return *shells->back();
}

class ListeningEnv {
public:
    ListeningEnv()
        : app(lasting_shell())
    {
        state = std::make_shared<state::AppState>();
        state->config.project_dir = dir / "project";
        state->config.data_dir = dir / "data";
        state->config.proxy_base = "http://127.0.0.1:9";
        state->config.proxy_token = "test-token";
        state->config.deepgram_model = "nova-3";
        state->config.deepgram_language = "en";
        fs::create_directories(dir / "data");
        state->journal = journal::Journal::open(dir / "data" / "session.jsonl");
        state->health = std::make_shared<health::Health>(dir / "data" / "lumenfold.log");
        state->audio_queue = std::make_shared<audio_queue::AudioQueue>(500);
    }

    ~ListeningEnv()
    {
        // Stop every task of this test before its state and shell are left behind.
        state->capture_gen.fetch_add(1);
        test_support::block_on_for(audio::stop_capture(app, state));
        if (auto t = state->stt_task.get())
            t->wait_for(10s);
    }

    std::vector<json> journal_records(std::string const& kind = {}) const
    {
        std::vector<json> out;
        for (auto const& line : test_support::read_lines(dir / "data" / "session.jsonl")) {
            json j = json::parse(line, nullptr, false);
            if (kind.empty() || j.value("kind", "") == kind)
                out.push_back(j);
        }
        return out;
    }

    // Health-log lines "<ms> <level> <event> <fields>" of one event, as {level, fields}.
    std::vector<std::pair<std::string, json>> health_lines(std::string const& event) const
    {
        std::vector<std::pair<std::string, json>> out;
        for (auto const& line : test_support::read_lines(dir / "data" / "lumenfold.log")) {
            auto a = line.find(' ');
            auto b = line.find(' ', a + 1);
            auto c = line.find(' ', b + 1);
            if (a == std::string::npos || b == std::string::npos || c == std::string::npos)
                continue;
            if (line.substr(b + 1, c - b - 1) == event)
                out.emplace_back(line.substr(a + 1, b - a - 1), json::parse(line.substr(c + 1), nullptr, false));
        }
        return out;
    }

    std::vector<json> payloads(std::string const& event) const
    {
        std::vector<json> out;
        for (auto const& e : app.events_named(event))
            out.push_back(e.payload);
        return out;
    }

    std::optional<std::string> last_error(std::string const& worker) const
    {
        auto w = state->health->worker(worker);
        return w ? w->last_error : std::nullopt;
    }

    test_support::TempDir dir;
    shell::HeadlessShell& app;
    state::SharedState state;
};

}
