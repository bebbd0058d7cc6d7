// Reading the fake relay's JSON script format into Script. Lenient about unknown keys (fixture files may
// carry notes of their own), strict about the types of the keys it knows, so a typo in a value fails
// loudly with the path of the offending member.
#include "fake_relay.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fake_relay {

namespace {

// Script problems are thrown as this type and caught only in Script::parse, which turns them into
// the returned error string.
struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Messages read as path, colon, problem, for example "llm.chat[1].tokens_per_chunk: must be at
// least 1".
[[noreturn]] void fail(std::string const& path, std::string const& what)
{
    throw ParseError(path + ": " + what);
}

// A section may be one object or a list of them (a sequence, the last one repeating).
std::vector<std::pair<Json const*, std::string>> as_list(Json const& value, std::string const& path)
{
    // Each entry pairs a pointer into value with that entry's path, such as "gate[2]", so value
    // must outlive the result; an empty list yields no entries.
    std::vector<std::pair<Json const*, std::string>> out;
    if (value.is_object()) {
        out.emplace_back(&value, path);
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!value[i].is_object())
                fail(path + "[" + std::to_string(i) + "]", "expected an object");
            out.emplace_back(&value[i], path + "[" + std::to_string(i) + "]");
        }
    } else {
        fail(path, "expected an object or a list of objects");
    }
    return out;
}

// Wraps one JSON object and its path. Each reader leaves out untouched when the key is absent, so
// the reply struct's defaults stand, and throws ParseError when the key is present with the wrong
// type. The object is held by reference and must outlive the Fields.
class Fields {
public:
    Fields(Json const& object, std::string path)
        : m_object(object)
        , m_path(std::move(path))
    {
    }

    Json const* find(char const* key) const
    {
        auto it = m_object.find(key);
        return it == m_object.end() ? nullptr : &*it;
    }
    // Builds a member path such as "stt_options.flood" for error messages.
    std::string at(char const* key) const { return m_path + "." + key; }

    void string(char const* key, std::string& out) const
    {
        if (auto* v = find(key)) {
            if (!v->is_string())
                fail(at(key), "expected a string");
            out = v->get<std::string>();
        }
    }
    void integer(char const* key, int& out) const
    {
        if (auto* v = find(key)) {
            // A value like 1.5 is rejected here rather than truncated.
            if (!v->is_number_integer())
                fail(at(key), "expected an integer");
            out = v->get<int>();
        }
    }
    void number(char const* key, double& out) const
    {
        if (auto* v = find(key)) {
            // Integers pass too, so "at": 2 reads as 2.0.
            if (!v->is_number())
                fail(at(key), "expected a number");
            out = v->get<double>();
        }
    }
    void optional_number(char const* key, std::optional<double>& out) const
    {
        // Goes through number so the type check still applies; out becomes set only when the key
        // is present.
        if (find(key)) {
            double value = 0;
            number(key, value);
            out = value;
        }
    }
    void boolean(char const* key, bool& out) const
    {
        if (auto* v = find(key)) {
            if (!v->is_boolean())
                fail(at(key), "expected true or false");
            out = v->get<bool>();
        }
    }
    void json(char const* key, Json& out) const
    {
        // Copies any JSON type unchecked, null included.
        if (auto* v = find(key))
            out = *v;
    }
    // A reply body may be written as a string (sent verbatim) or as any other JSON (sent as compact JSON).
    void body(char const* key, std::optional<std::string>& out) const
    {
        // For example "ok" is sent as ok without quotes, while {"a": 1} is sent as {"a":1}.
        if (auto* v = find(key))
            out = v->is_string() ? v->get<std::string>() : v->dump();
    }
    void strings(char const* key, std::vector<std::string>& out) const
    {
        if (auto* v = find(key)) {
            if (!v->is_array())
                fail(at(key), "expected a list of strings");
            // A given list replaces the defaults instead of adding to them; one non-string element
            // fails the whole key, and the message names the key but not the index.
            out.clear();
            for (auto const& s : *v) {
                if (!s.is_string())
                    fail(at(key), "expected a list of strings");
                out.push_back(s.get<std::string>());
            }
        }
    }
    // Both a non-string value and an unknown name fail, with a message listing every allowed name,
    // for example expected one of "none", "hang", "drop". A missing key leaves out unchanged.
    template<class E>
    void choice(char const* key, E& out, std::initializer_list<std::pair<char const*, E>> names) const
    {
        auto* v = find(key);
        if (!v)
            return;
        if (v->is_string()) {
            for (auto const& [name, value] : names) {
                if (*v == name) {
                    out = value;
                    return;
                }
            }
        }
        std::string allowed;
        for (auto const& [name, value] : names)
            allowed += (allowed.empty() ? "" : ", ") + std::string("\"") + name + "\"";
        fail(at(key), "expected one of " + allowed);
    }

private:
    Json const& m_object;
    std::string m_path;
};

LlmReply parse_llm(Json const& j, std::string const& path)
{
    Fields f(j, path);
    LlmReply r;
    f.string("match", r.match);
    f.string("text", r.text);
    f.string("reasoning", r.reasoning);
    f.integer("tokens_per_chunk", r.tokens_per_chunk);
    // The check runs after the read, so an explicit 0 or a negative value in the script fails
    // here.
    if (r.tokens_per_chunk < 1)
        fail(f.at("tokens_per_chunk"), "must be at least 1");
    f.integer("headers_delay_ms", r.headers_delay_ms);
    f.integer("first_chunk_delay_ms", r.first_chunk_delay_ms);
    f.integer("chunk_delay_ms", r.chunk_delay_ms);
    // Null is accepted and stored as null, and an object is stored as given; every other type
    // fails.
    if (auto* usage = f.find("usage")) {
        if (!usage->is_object() && !usage->is_null())
            fail(f.at("usage"), "expected an object or null");
        r.usage = *usage;
    }
    f.string("finish_reason", r.finish_reason);
    f.integer("status", r.status);
    f.body("body", r.body);
    // The error value is copied whatever its JSON type.
    if (auto* error = f.find("error"))
        r.error = *error;
    f.integer("error_after", r.error_after);
    f.choice("fault", r.fault, { { "none", StreamFault::None }, { "hang", StreamFault::Hang }, { "drop", StreamFault::Drop } });
    f.integer("fault_after", r.fault_after);
    // The script key "done" fills send_done.
    f.boolean("done", r.send_done);
    f.strings("preamble", r.preamble);
    f.strings("raw", r.raw);
    f.boolean("drop", r.drop);
    return r;
}

GateReply parse_gate(Json const& j, std::string const& path)
{
    Fields f(j, path);
    GateReply r;
    f.string("match", r.match);
    // score takes any JSON value without a type check.
    f.json("score", r.score);
    f.boolean("answers_form", r.answers_form);
    f.integer("status", r.status);
    f.body("body", r.body);
    f.integer("delay_ms", r.delay_ms);
    f.boolean("drop", r.drop);
    return r;
}

DiagReply parse_diag(Json const& j, std::string const& path)
{
    Fields f(j, path);
    DiagReply r;
    f.string("match", r.match);
    f.string("id", r.id);
    f.integer("status", r.status);
    f.body("body", r.body);
    f.integer("delay_ms", r.delay_ms);
    f.boolean("drop", r.drop);
    return r;
}

ScoringReply parse_scoring(Json const& j, std::string const& path)
{
    Fields f(j, path);
    ScoringReply r;
    f.string("match", r.match);
    if (auto* scores = f.find("scores")) {
        if (!scores->is_object())
            fail(f.at("scores"), "expected an object of gate names");
        r.scores = *scores;
    }
    f.integer("status", r.status);
    f.body("body", r.body);
    f.integer("delay_ms", r.delay_ms);
    f.boolean("drop", r.drop);
    return r;
}

SttItem parse_stt_item(Json const& j, std::string const& path)
{
    // Checks for an object itself, because its items come from a plain list and never pass through
    // as_list.
    if (!j.is_object())
        fail(path, "expected an object");
    Fields f(j, path);
    SttItem item;
    f.number("at", item.at);
    f.choice("type", item.type,
        { { "Results", SttItem::Type::Results }, { "UtteranceEnd", SttItem::Type::UtteranceEnd },
            { "Metadata", SttItem::Type::Metadata }, { "Error", SttItem::Type::Error },
            { "Close", SttItem::Type::Close }, { "Drop", SttItem::Type::Drop }, { "Raw", SttItem::Type::Raw } });
    f.string("text", item.text);
    f.boolean("is_final", item.is_final);
    f.boolean("speech_final", item.speech_final);
    f.optional_number("start", item.start);
    f.optional_number("duration", item.duration);
    f.number("confidence", item.confidence);
    f.string("description", item.description);
    f.integer("code", item.code);
    f.string("reason", item.reason);
    f.string("raw", item.raw);
    f.boolean("binary", item.binary);
    // Read through a local so that item.after_ms is assigned only when the key is present;
    // otherwise it keeps its default.
    if (f.find("after_ms")) {
        int after = 0;
        f.integer("after_ms", after);
        item.after_ms = after;
    }
    f.integer("hold_ms", item.hold_ms);
    return item;
}

std::vector<SttItem> parse_stt_items(Json const& j, std::string const& path)
{
    if (!j.is_array())
        fail(path, "expected a list of items");
    std::vector<SttItem> items;
    // Each item gets an indexed path, so a bad element reports as, for example, "stt[3].type".
    for (std::size_t i = 0; i < j.size(); ++i)
        items.push_back(parse_stt_item(j[i], path + "[" + std::to_string(i) + "]"));
    return items;
}

SttOptions parse_stt_options(Json const& j, std::string const& path)
{
    Fields f(j, path);
    SttOptions o;
    f.integer("handshake_delay_ms", o.handshake_delay_ms);
    f.integer("reject_status", o.reject_status);
    f.string("reject_body", o.reject_body);
    f.boolean("silent", o.silent);
    f.boolean("deaf", o.deaf);
    if (auto* v = f.find("drop_after_bytes")) {
        // Negative numbers and fractions fail this check; only non-negative integers pass.
        if (!v->is_number_unsigned())
            fail(f.at("drop_after_bytes"), "expected a byte count");
        o.drop_after_bytes = v->get<std::size_t>();
    }
    f.choice("finalize", o.finalize,
        { { "pending", FinalizePolicy::Pending }, { "all", FinalizePolicy::All }, { "ignore", FinalizePolicy::Ignore } });
    f.integer("finalize_delay_ms", o.finalize_delay_ms);
    f.choice("close_stream", o.close_stream,
        { { "metadata", CloseStreamPolicy::Metadata }, { "close", CloseStreamPolicy::Close },
            { "ignore", CloseStreamPolicy::Ignore }, { "drop", CloseStreamPolicy::Drop } });
    // Nested items report paths such as "stt_options[0].stt[2]".
    if (auto* items = f.find("stt"))
        o.items = parse_stt_items(*items, f.at("stt"));
    if (auto* flood = f.find("flood")) {
        if (!flood->is_object())
            fail(f.at("flood"), "expected an object");
        Fields ff(*flood, f.at("flood"));
        SttFlood out;
        ff.number("per_second", out.per_second);
        // Checked after the read, so a zero or negative per_second given in the script fails here.
        if (out.per_second <= 0)
            fail(ff.at("per_second"), "must be above 0");
        ff.integer("after_ms", out.after_ms);
        ff.integer("for_ms", out.for_ms);
        ff.string("text", out.text);
        ff.integer("final_every", out.final_every);
        o.flood = out;
    }
    return o;
}

template<class R, class Parse>
std::vector<R> parse_section(Json const& script, char const* key, Parse parse)
{
    std::vector<R> out;
    // An absent key gives an empty vector. A present key must be one object or a list of objects,
    // parsed in order.
    if (auto it = script.find(key); it != script.end()) {
        for (auto const& [item, path] : as_list(*it, key))
            out.push_back(parse(*item, path));
    }
    return out;
}

}

boost::system::result<Script, std::string> Script::parse(Json const& script)
{
    try {
        // The top-level "stt" must be a plain list of items, while "stt_options", "gate", "diag"
        // and "scoring" each take one object or a list of them. "llm" is an object keyed by lane
        // name.
        if (!script.is_object())
            fail("script", "expected a JSON object");
        Script out;
        if (auto it = script.find("stt"); it != script.end())
            out.stt = parse_stt_items(*it, "stt");
        out.stt_options = parse_section<SttOptions>(script, "stt_options", parse_stt_options);
        if (auto it = script.find("llm"); it != script.end()) {
            if (!it->is_object())
                fail("llm", "expected an object keyed by lane");
            for (auto const& [lane, replies] : it->items()) {
                // The lane entry is created before its replies are parsed, so a lane given as an
                // empty list still appears in out.llm with no replies.
                auto& list = out.llm[lane];
                for (auto const& [item, path] : as_list(replies, "llm." + lane))
                    list.push_back(parse_llm(*item, path));
            }
        }
        out.gate = parse_section<GateReply>(script, "gate", parse_gate);
        out.diag = parse_section<DiagReply>(script, "diag", parse_diag);
        out.scoring = parse_section<ScoringReply>(script, "scoring", parse_scoring);
        return out;
    } catch (ParseError const& e) {
        return std::string(e.what());
    }
}

boost::system::result<Script, std::string> Script::load(std::string const& path)
{
    // Reads the whole file in binary mode. The open failure, the JSON failure and the content
    // errors from parse all come back as messages that name the script's path.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot open script " + path;
    std::stringstream text;
    text << in.rdbuf();
    // Parses with no callback and with exceptions turned off, so invalid JSON yields a discarded
    // value instead of throwing.
    auto json = Json::parse(text.str(), nullptr, false);
    if (json.is_discarded())
        return "script " + path + " is not valid JSON";
    auto script = parse(json);
    if (!script)
        return "script " + path + ": " + script.error();
    return script;
}

}
