// The legend commands through the dispatcher of a running headless shell: the store's three commands
// and the "legend" event, the source picker on the fake open panel, and both imports against the fake
// relay (gate and summary), with their failures leaving the legend untouched.
#include "core_app_fixture.hpp"

#include "answer/legend_import.hpp"
#include "core/diag.hpp"
#include "legends/legend.hpp"
#include "legends/picker.hpp"
#include "net/http.hpp"
#include "relay/fake_relay.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <future>
#include <thread>

namespace {

using namespace core_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::read_text;
using test_support::write_text;

// Each test gets a running headless shell whose proxy settings point at a fresh fake relay and
// whose default legend holds exactly "# Me\nfirst fact"; config, client and legend are all in
// place before start_plain is called.
class Legends : public CoreApp {
protected:
    void SetUp() override
    {
        CoreApp::SetUp();
        relay = fake_relay::FakeRelay::create().value();
        state->config.proxy_base = relay->base_url() + "/";
        state->config.proxy_token = relay->token();
        state->http = http::Client::create(http::Client::Options {}).value();
        ASSERT_TRUE(legend::create(dir.path(), legend::k_default_name));
        // With no trailing newline here, appends and imports must add one before their text, which
        // several expected bodies below depend on.
        write_text(legend::path_for(dir.path(), legend::k_default_name), "# Me\nfirst fact");
        start_plain();
    }

    // Every command goes to the "answer" target and waits up to 20 seconds; failures come back in
    // the Result.
    util::Result<json> call(std::string const& name, json args = json::object()) { return app.invoke_wait("answer", name, std::move(args), 20s); }

    std::string legend_text() { return read_text(legend::path_for(dir.path(), legend::k_default_name)); }

    // Picks a path the way the user would: through the picker command and the (fake) open panel.
    json pick(std::string const& path)
    {
        // The result is queued before the command runs, since the panel consumes it; only paths
        // handed out this way are later accepted for import.
        fakes.open_panel->push_result(path);
        return call("pick_legend_source").value();
    }

    fs::path project() { return dir / "project"; }

    // The payload's word on the profile: this test's context.md, which it never writes.
    json profile() const { return json { { "path", (dir / "context.md").string() }, { "holds", "nothing" } }; }

    std::unique_ptr<fake_relay::FakeRelay> relay;
};

TEST_F(Legends, GetSetAndAppend)
{
    EXPECT_EQ(call("get_legends").value(),
        json({ { "active", "legend-1" }, { "body", "# Me\nfirst fact" }, { "names", { "legend-1" } }, { "profile", profile() } }));

    // The name is trimmed and slugged, so "  My Notes " becomes "my-notes"; the new folder gets
    // the template, and the reply's body is the template trimmed while the file keeps it whole.
    auto set = call("set_legend", { { "name", "  My Notes " } });
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ((*set)["active"], "my-notes");
    EXPECT_EQ((*set)["names"], json({ "legend-1", "my-notes" }));
    EXPECT_EQ((*set)["body"], util::trim(legend::k_template));
    // The active name is persisted in legend-active.txt beside the legends folder.
    EXPECT_EQ(read_text(dir / "legend-active.txt"), "my-notes");
    EXPECT_EQ(read_text(dir / "legends" / "my-notes" / "lumenfold.md"), legend::k_template);
    // Exactly one "legend" event so far, sent to "answer", carrying the same payload the command
    // returned.
    auto events = app.events_named("legend");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "answer");
    EXPECT_EQ(events[0].payload, *set);
    // Keys in the payload's fixed order on the wire.
    EXPECT_THAT(util::dump(legend::legend_payload(*state)), StartsWith("{\"active\":\"my-notes\",\"body\":"));

    // A whitespace-only name fails before anything changes: the active file still says my-notes
    // and no event is sent.
    auto blank = call("set_legend", { { "name", " \t " } });
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, "Legend name is empty.");
    EXPECT_EQ(read_text(dir / "legend-active.txt"), "my-notes");
    EXPECT_EQ(app.events_named("legend").size(), 1u);

    // Same slug, same legend; Cyrillic only falls back to legend-1.
    EXPECT_EQ(call("set_legend", { { "name", "MY notes" } }).value()["names"], json({ "legend-1", "my-notes" }));
    EXPECT_EQ(call("set_legend", { { "name", "\u0418\u0432\u0430\u043d" } }).value()["active"], "legend-1");

    // The text is trimmed to "fact" and, since the file did not end in a newline, one is written
    // first: "first fact" + "\n" + "fact" + "\n"; the payload's body is that file trimmed.
    auto appended = call("append_legend", { { "text", "  fact  " } });
    ASSERT_TRUE(appended) << appended.error().message;
    EXPECT_EQ(legend_text(), "# Me\nfirst fact\nfact\n");
    EXPECT_EQ((*appended)["body"], "# Me\nfirst fact\nfact");
    // A whitespace-only append succeeds but writes nothing; the journal still records it.
    ASSERT_TRUE(call("append_legend", { { "text", "   " } }));
    EXPECT_EQ(legend_text(), "# Me\nfirst fact\nfact\n");
    // Both appends are journaled, with the trimmed text's 4 characters and then 0; only the two
    // sets above added events, making three with the first.
    auto records = journal_of("legend_append");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["chars"], 4);
    EXPECT_EQ(records[1]["chars"], 0);
    // Appends and sets after the first sent "legend" events only for the sets.
    EXPECT_EQ(app.events_named("legend").size(), 3u);
}

// A plain file where the legends folder belongs makes folder creation fail; the error is the
// system's text behind a "legend: " prefix, and no event goes out.
TEST_F(Legends, SetFailsWithTheSystemsWordsWhenTheFolderCannotBeMade)
{
    fs::remove_all(dir / "legends");
    write_text(dir / "legends", "a file where the folder belongs");
    auto r = call("set_legend", { { "name", "x" } });
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith("legend: "));
    EXPECT_TRUE(app.events_named("legend").empty());
}

// An active name with no folder behind it reads as an empty body; the first append slugs it to
// old-profile, creates that folder from the template and adds "fact\n" right after it with no
// extra newline.
TEST_F(Legends, AppendingToAnActiveNameWithoutAFolderCreatesIt)
{
    write_text(dir / "legend-active.txt", "Old Profile");
    EXPECT_EQ(call("get_legends").value(), json({ { "active", "Old Profile" }, { "body", "" }, { "names", { "legend-1" } }, { "profile", profile() } }));
    auto r = call("append_legend", { { "text", "fact" } });
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["active"], "old-profile");
    EXPECT_EQ(read_text(dir / "legends" / "old-profile" / "lumenfold.md"), std::string(legend::k_template) + "fact\n");
}

// Cancel gives a null path; otherwise the kind comes from the picked path, following a symbolic
// link to the folder it points at. Four panel runs, and picking never talks to the relay.
TEST_F(Legends, ThePickerTellsFileFromFolderAndCancelFromChoice)
{
    write_text(project() / "a.md", "x");
    fs::create_directory_symlink(project(), dir / "link-to-project");
    fakes.open_panel->push_result(std::nullopt);
    EXPECT_EQ(call("pick_legend_source").value().dump(), R"({"path":null})");
    EXPECT_EQ(pick(project().string()), json({ { "kind", "dir" }, { "path", project().string() } }));
    EXPECT_EQ(pick((project() / "a.md").string()), json({ { "kind", "file" }, { "path", (project() / "a.md").string() } }));
    EXPECT_EQ(pick((dir / "link-to-project").string())["kind"], "dir");
    EXPECT_EQ(fakes.open_panel->runs(), 4u);
    EXPECT_TRUE(relay->requests().empty());
}

// Existing paths are refused until picked, with "Not a file:" or "Not a folder:" followed by the
// path.
TEST_F(Legends, OnlyPathsThePickerReturnedAreImported)
{
    write_text(project() / "a.md", "secret");
    auto file = call("import_legend_file", { { "path", (project() / "a.md").string() } });
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, "Not a file: " + (project() / "a.md").string());
    auto folder = call("import_legend_folder", { { "path", project().string() } });
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, "Not a folder: " + project().string());
    // A picked folder does not open its files one by one, nor its parent.
    pick(project().string());
    EXPECT_FALSE(call("import_legend_file", { { "path", (project() / "a.md").string() } }));
    EXPECT_FALSE(call("import_legend_folder", { { "path", dir.path().string() } }));
    // The kinds must match too.
    EXPECT_EQ(call("import_legend_file", { { "path", "  " + project().string() + " " } }).error().message, "Not a file: " + project().string());
    // Refused imports never reach the relay and journal nothing.
    EXPECT_TRUE(relay->requests().empty());
    EXPECT_TRUE(journal_of("legend_import").empty());
}

// node_modules is skipped, so only three files count. Gate replies match each batch's "### name"
// header; 0.7 and 0.5 keep a and c and 0.2 drops b, so a score of exactly 0.5 is kept.
TEST_F(Legends, AFolderImportGatesEveryBatchAndSendsTheKeptOnes)
{
    // Three files of 15,000 characters: three batches, gated 0.7, 0.2, 0.5.
    write_text(project() / "a.md", std::string(15'000, 'a'));
    write_text(project() / "b.md", std::string(15'000, 'b'));
    write_text(project() / "c.md", std::string(15'000, 'c'));
    write_text(project() / "node_modules" / "d.js", "dependency");
    relay->script_gate({ { .match = "### a.md", .score = 0.7 }, { .match = "### b.md", .score = 0.2, .answers_form = true },
        { .match = "### c.md", .score = 0.5 } });
    relay->script_llm("import", { .text = "- Builds things\n", .usage = json { { "prompt_tokens", 900 }, { "completion_tokens", 12 } } });
    pick(project().string());

    auto r = call("import_legend_folder", { { "path", project().string() } });
    ASSERT_TRUE(r) << r.error().message;
    // The model's text goes in after a newline, since the legend file lacked one at its end.
    EXPECT_EQ(legend_text(), "# Me\nfirst fact\n- Builds things\n");
    EXPECT_EQ((*r)["body"], "# Me\nfirst fact\n- Builds things");

    auto gates = relay->requests("gate");
    ASSERT_EQ(gates.size(), 3u);
    // Every gate call carries the relay token but neither a title nor a referer header, and its
    // body's first key is false_hint.
    for (auto const& g : gates) {
        EXPECT_EQ(g.header("Authorization"), "Bearer " + relay->token());
        EXPECT_FALSE(g.header("X-Title"));
        EXPECT_FALSE(g.header("HTTP-Referer"));
        auto body = g.json();
        EXPECT_EQ(body["instructions"], "Does this text contain facts about the candidate that belong in a professional profile?");
        EXPECT_THAT(g.body, StartsWith("{\"false_hint\":"));
    }
    // One extraction call for all kept batches, on the import lane, with a title header, a
    // 2000-token cap and no model field.
    auto llm = relay->requests("llm");
    ASSERT_EQ(llm.size(), 1u);
    EXPECT_EQ(llm[0].lane, "import");
    EXPECT_EQ(llm[0].header("X-Title"), "Orvenna");
    auto body = llm[0].json();
    EXPECT_EQ(body["max_tokens"], 2000);
    EXPECT_FALSE(body.contains("model"));
    EXPECT_EQ(body["messages"][0], json({ { "content", "You extract candidate context. Output compact markdown only." }, { "role", "system" } }));
    std::string user = body["messages"][1]["content"];
    EXPECT_THAT(user, StartsWith("Files from " + project().string() + " follow. Extract everything"));
    EXPECT_THAT(user, HasSubstr("### a.md\n"));
    EXPECT_THAT(user, HasSubstr("### c.md\n"));
    EXPECT_THAT(user, ::testing::Not(HasSubstr("### b.md")));
    EXPECT_THAT(user, ::testing::Not(HasSubstr("dependency")));

    // bytes counts all three gathered files (3 × 15,000), chars the 15 characters of "- Builds
    // things" after trimming, chunks the three batches, and kept the two that passed.
    auto records = journal_of("legend_import");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["bytes"], 45'000);
    EXPECT_EQ(records[0]["chars"], 15);
    EXPECT_EQ(records[0]["chunks"], 3);
    EXPECT_EQ(records[0]["files"], 3);
    EXPECT_EQ(records[0]["kept"], 2);
    // The token log gets one line, its counts taken from the reply's usage object.
    auto usage = test_support::read_lines(dir / "tokens.jsonl");
    ASSERT_EQ(usage.size(), 1u);
    auto u = json::parse(usage[0]);
    EXPECT_EQ(u["kind"], "import");
    EXPECT_EQ(u["model"], "wisp-model");
    EXPECT_EQ(u["promptTokens"], 900);
    EXPECT_EQ(u["completionTokens"], 12);
    // An import sends no event of its own.
    EXPECT_TRUE(app.events_named("legend").empty());
}

// Every case ends with both files sent and kept at 2: a gate that fails, times out or gives a
// non-number makes the import send every batch, as does every batch scoring under 0.5.
TEST_F(Legends, GatesThatFailOrAllRefuseWidenWhatIsSent)
{
    write_text(project() / "a.md", std::string(15'000, 'a'));
    write_text(project() / "b.md", std::string(15'000, 'b'));
    pick(project().string());
    relay->script_llm("import", { .text = "facts", .usage = json(nullptr) });
    struct Case {
        char const* what;
        std::vector<fake_relay::GateReply> gates;
    };
    std::vector<Case> cases {
        { "all below 0.5", { { .score = 0.1 } } },
        { "one fails", { { .match = "### a.md", .score = 0.9 }, { .match = "### b.md", .status = 500 } } },
        { "one is not a number", { { .match = "### a.md", .score = "high" }, { .match = "### b.md", .score = 0.9 } } },
        { "one times out", { { .match = "### a.md", .score = 0.9 }, { .match = "### b.md", .delay_ms = 2000 } } },
    };
    // With 300 ms allowed for gate headers, the 2000 ms delay in the last case counts as a
    // timeout.
    state->timings.llm_import = { .gate_headers = 300ms };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Records are cleared each round so requests("llm") sees only this case's call; the
        // journal is not, hence back().
        relay->clear_records();
        relay->script_gate(c.gates);
        ASSERT_TRUE(call("import_legend_folder", { { "path", project().string() } }));
        auto llm = relay->requests("llm");
        ASSERT_EQ(llm.size(), 1u);
        std::string user = llm[0].json()["messages"][1]["content"];
        EXPECT_THAT(user, HasSubstr("### a.md"));
        EXPECT_THAT(user, HasSubstr("### b.md"));
        EXPECT_EQ(journal_of("legend_import").back()["kept"], 2);
    }
    // Without "usage" the completion is the text's bytes over four, the prompt 0.
    auto u = json::parse(test_support::read_lines(dir / "tokens.jsonl").back());
    // For "facts": 5 bytes / 4 = 1 by integer division.
    EXPECT_EQ(u["promptTokens"], 0);
    EXPECT_EQ(u["completionTokens"], 1);
}

// Thirteen 20,000-character files make thirteen batches, but only twelve are gated and sent;
// f112.md, the last name, is left out.
TEST_F(Legends, ThirteenBatchesSendTwelve)
{
    for (int i = 0; i < 13; ++i)
        write_text(project() / ("f" + std::to_string(100 + i) + ".md"), std::string(20'000, 'x'));
    pick(project().string());
    ASSERT_TRUE(call("import_legend_folder", { { "path", project().string() } }));
    EXPECT_EQ(relay->requests("gate").size(), 12u);
    EXPECT_THAT(relay->requests("llm").at(0).body, ::testing::Not(HasSubstr("f112.md")));
    auto r = journal_of("legend_import").at(0);
    EXPECT_EQ(r["chunks"], 12);
    EXPECT_EQ(r["files"], 13); // gathered, though the last never reached the model
}

TEST_F(Legends, ImportFailuresSayWhatHappenedAndLeaveTheLegendAlone)
{
    write_text(project() / "a.md", "notes");
    pick(project().string());
    struct Case {
        char const* what;
        fake_relay::LlmReply reply;
        std::string message;
    };
    std::vector<Case> cases {
        { "empty content and reasoning", { .text = "" }, "The model returned nothing." },
        { "busy", { .status = 429, .body = "<html>busy</html>" }, "The service is busy. Wait a few seconds, then press ⌃⌥E." },
        { "relay message", { .status = 502, .body = R"({"message":"Relay says no."})" }, "Relay says no." },
        { "server error", { .status = 500, .body = "oops" }, "The service could not answer (500). Press ⌃⌥E to retry." },
        { "no headers in time", { .headers_delay_ms = 2000 }, "Import timed out." },
        { "dropped", { .drop = true }, "network: " },
    };
    // Extraction headers get 300 ms, so the 2000 ms header delay is the timeout case; a dropped
    // stream surfaces the network error after "network: ".
    state->timings.llm_import = { .gate_headers = 2s, .extraction_headers = 300ms, .extraction_total = 2s };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        relay->script_llm("import", c.reply);
        auto r = call("import_legend_folder", { { "path", project().string() } });
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message, StartsWith(c.message));
        EXPECT_EQ(legend_text(), "# Me\nfirst fact");
    }
    // Failed imports write no journal record and never create tokens.jsonl.
    EXPECT_TRUE(journal_of("legend_import").empty());
    EXPECT_FALSE(fs::exists(dir / "tokens.jsonl"));

    // The reasoning stands in for empty content.
    relay->script_llm("import", { .text = "  ", .reasoning = "from reasoning" });
    // Whitespace-only content counts as empty, so the reasoning is appended instead, after the
    // newline the file lacked.
    ASSERT_TRUE(call("import_legend_folder", { { "path", project().string() } }));
    EXPECT_EQ(legend_text(), "# Me\nfirst fact\nfrom reasoning\n");
}

// Each import, failed or not, sends exactly one import event to "answer"; its fields differ by
// outcome, and events are cleared after each case so the next count starts at zero.
TEST_F(Legends, EveryImportTellsTheCardHowItEnded)
{
    // A short résumé: a single-file import, which always journals "chunks" 0 and "kept" 0.
    std::string resume = "# Ana Diaz\n\nBackend engineer, 6 years of Go and PostgreSQL.\n";
    // Dots pad the text to 263 bytes, the last one a newline, which the assertion pins.
    resume += std::string(263 - resume.size() - 1, '.') + "\n";
    ASSERT_EQ(resume.size(), 263u);
    write_text(project() / "resume.md", resume);
    write_text(project() / "b.md", "more notes");
    // An embedded NUL makes binary.md binary; the folder import skips it, which is why the folder
    // case counts 2 files.
    write_text(project() / "binary.md", std::string("a\0b", 3));
    state->timings.llm_import = { .gate_headers = 2s, .extraction_headers = 2s, .extraction_total = 5s };

    struct Case {
        char const* what;
        fs::path path;
        fake_relay::LlmReply reply;
        json told; // the event's fields besides "chars", "legend" and "profile"
    };
    auto file = project() / "resume.md";
    std::vector<Case> cases {
        { "a file the model summed up", file, { .text = "- Go, 6 years\n- PostgreSQL" },
            { { "folder", false }, { "ok", true }, { "source", "resume.md" }, { "files", 1 } } },
        { "a folder the model summed up", project(), { .text = "- Builds things" },
            { { "folder", true }, { "ok", true }, { "source", "project" }, { "files", 2 } } },
        { "a file the model found nothing in", file, { .text = "" },
            { { "folder", false }, { "ok", false }, { "source", "resume.md" }, { "error", "The model returned nothing." } } },
        { "a file never sent", project() / "binary.md", { .text = "unused" },
            { { "folder", false }, { "ok", false }, { "source", "binary.md" }, { "error", "That file is binary, not text." } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        relay->script_llm("import", c.reply);
        pick(c.path.string());
        auto before = legend_text();
        auto journaled = journal_of("legend_import").size();
        auto r = call(fs::is_directory(c.path) ? "import_legend_folder" : "import_legend_file", { { "path", c.path.string() } });
        auto told = app.events_named(llm::k_import_event);
        ASSERT_EQ(told.size(), 1u);
        app.clear_events();
        EXPECT_EQ(told[0].target, "answer");
        json expected = c.told;
        expected["legend"] = "legend-1";
        // Success events add chars, the context.md path and "nothing" to the case's fields; the
        // legend gains the reply after a newline when it lacked one.
        if (c.told["ok"] == true) {
            ASSERT_TRUE(r) << r.error().message;
            // What the card says was added is what the legend gained and the journal counted.
            expected["chars"] = util::char_count(c.reply.text);
            // The card names the file the answers read, which the notes do not feed, and that it gives
            // them nothing yet.
            expected["profile"] = (dir / "context.md").string();
            expected["profileHolds"] = "nothing";
            EXPECT_EQ(legend_text(), (before.ends_with('\n') ? before : before + "\n") + c.reply.text + "\n");
            EXPECT_EQ(journal_of("legend_import").back()["chars"], expected["chars"]);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.told["error"]);
            EXPECT_EQ(journal_of("legend_import").size(), journaled);
        }
        EXPECT_EQ(told[0].payload, expected);
    }
}

// Files without an extension, a PNG and a hidden .md file are all passed over, so this folder
// reads like an empty one: the same error and no relay call.
TEST_F(Legends, AFolderWithNothingToReadFails)
{
    write_text(project() / "README", "no extension");
    write_text(project() / "Makefile", "all:");
    write_text(project() / "photo.png", std::string("\x89PNG\0\0", 6));
    write_text(project() / ".notes.md", "hidden");
    pick(project().string());
    auto r = call("import_legend_folder", { { "path", project().string() } });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No readable text files in that folder.");
    fs::create_directories(dir / "empty");
    pick((dir / "empty").string());
    EXPECT_EQ(call("import_legend_folder", { { "path", (dir / "empty").string() } }).error().message, "No readable text files in that folder.");
    EXPECT_TRUE(relay->requests().empty());
}

// Exactly 2,000,000 bytes passes and one byte more fails, a NUL even after 10,000 bytes marks the
// file binary, a byte that is not valid UTF-8 fails, while an empty file or any extension is
// imported.
TEST_F(Legends, FileImportChecksSizeBinaryAndEncoding)
{
    relay->script_llm("import", { .text = "- fact" });
    struct Case {
        char const* name;
        std::string content;
        std::string error; // empty: imported
    };
    std::vector<Case> cases {
        { "exact.txt", std::string(2'000'000, 'a'), "" },
        { "over.txt", std::string(2'000'001, 'a'), "That file is larger than 2 MB." },
        { "zero.md", std::string(10'000, 'a') + std::string(1, '\0') + "b", "That file is binary, not text." },
        { "latin1.md", "caf\xe9", "That file is not UTF-8 text." },
        { "empty.md", "", "" },
        { "résumé.pdf", "any extension is fine for a single file", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = (project() / c.name).string();
        write_text(path, c.content);
        EXPECT_EQ(pick(path)["kind"], "file");
        auto before = legend_text();
        relay->clear_records();
        auto r = call("import_legend_file", { { "path", path } });
        // Single-file imports journal their byte size, one file and zero chunks and kept, and head
        // the text with "### " and the file name.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            auto rec = journal_of("legend_import").back();
            EXPECT_EQ(rec["bytes"], c.content.size());
            EXPECT_EQ(rec["files"], 1);
            EXPECT_EQ(rec["chunks"], 0);
            EXPECT_EQ(rec["kept"], 0);
            auto user = relay->requests("llm").at(0).json()["messages"][1]["content"].get<std::string>();
            EXPECT_THAT(user, HasSubstr("### " + std::string(c.name) + "\n"));
        } else {
            // A rejected file changes nothing and makes no request; records were cleared just
            // before, so any request seen would come from this case.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
            EXPECT_EQ(legend_text(), before);
            EXPECT_TRUE(relay->requests().empty());
        }
    }

    // A picked file that is gone by the time of the import.
    auto gone = (project() / "gone.md").string();
    write_text(gone, "x");
    pick(gone);
    // The file is removed after picking, so the import checks the path again and rejects it.
    fs::remove(gone);
    EXPECT_EQ(call("import_legend_file", { { "path", gone } }).error().message, "Not a file: " + gone);
    // A pipe is no file: reading it would wait forever.
    auto pipe = (project() / "pipe.md").string();
    // mkfifo makes a named pipe; it is picked like a file, but the import rejects it as not a
    // file.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    pick(pipe);
    EXPECT_EQ(call("import_legend_file", { { "path", pipe } }).error().message, "Not a file: " + pipe);
}

// Called from a worker thread, the picker still runs the panel on the main thread, opened for one
// file or folder and without folder creation.
TEST_F(Legends, TheOpenPanelRunsOnTheMainThreadFromAnyThread)
{
    std::atomic<bool> ran_on_main { false };
    fakes.open_panel->on_run([&] { ran_on_main = app.is_main_thread(); });
    fakes.open_panel->push_result("/home/user/notes");

    std::optional<std::string> picked;
    std::thread worker([&] { picked = legend::pick_legend_source(app, nullptr); });
    worker.join();
    EXPECT_EQ(picked, "/home/user/notes");
    EXPECT_TRUE(ran_on_main);
    auto options = fakes.open_panel->last_options().value();
    EXPECT_TRUE(options.can_choose_files);
    EXPECT_TRUE(options.can_choose_directories);
    EXPECT_FALSE(options.allows_multiple_selection);
    EXPECT_FALSE(options.can_create_directories);

    // Cancelled: no path, and the application is back in the background with the focus returned.
    fakes.activation->clear_calls();
    // Called on the main thread with no result queued, the panel cancels; the activation fake sees
    // activate, policy=1 and deactivate, in that order.
    EXPECT_EQ(app.call_on_main([this] { return legend::pick_legend_source(app, nullptr); }).get(), std::nullopt);
    EXPECT_EQ(fakes.activation->calls(), std::vector<std::string>({ "activate", "policy=1", "deactivate" }));
}

// A panel that throws makes the picker return no path and write an open_panel_failed record with
// the exception's text; the recorder is flushed before the diag file is read and stopped
// afterwards.
TEST_F(Legends, AFailingOpenPanelLeavesItsReasonInTheDiagnosticsLog)
{
    test_support::ScopedEnv diag_on { "LUMENFOLD_DIAG", "1" };
    test_support::TempDir data;
    auto recorder = std::make_shared<diag::Recorder>();
    ASSERT_TRUE(recorder->start(data.path(), "0.2.0"));
    fakes.open_panel->on_run([] { throw std::runtime_error("no portal"); });

    std::optional<std::string> picked = "unset";
    std::thread worker([&] { picked = legend::pick_legend_source(app, recorder); });
    worker.join();
    EXPECT_EQ(picked, std::nullopt);
    recorder->flush();
    bool logged = false;
    for (auto const& line : test_support::read_lines(data / "diag.jsonl")) {
        auto v = nlohmann::json::parse(line);
        logged |= v["kind"] == "open_panel_failed" && v["error"] == "no portal";
    }
    recorder->stop();
    EXPECT_TRUE(logged);
}

// Once the app has stopped, a pick returns no path without running the panel, so the queued
// "/never" stays unused.
TEST_F(Legends, TheOpenPanelGivesNothingWhenTheEventLoopIsGone)
{
    fakes.open_panel->push_result("/never");
    // The worker exists before the loop's thread ends, so it cannot inherit that thread's id.
    std::promise<void> loop_gone;
    std::optional<std::string> picked = "unset";
    std::thread worker([&, gone = loop_gone.get_future()]() mutable {
        gone.wait();
        picked = legend::pick_legend_source(app, nullptr);
    });
    // stop runs before the promise is set, so the worker only calls the picker once the loop is
    // gone.
    app.stop();
    loop_gone.set_value();
    worker.join();
    EXPECT_EQ(picked, std::nullopt);
    EXPECT_EQ(fakes.open_panel->runs(), 0u);
}

}
