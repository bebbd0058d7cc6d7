// Throughput of the server-sent-events parser on a chat-completion stream shaped like the relay's: one
// "data:" line per token with a blank line after it, a few comments, mixed Latin and Cyrillic text, the
// body fed in the piece sizes a socket hands over.
#include "net/sse.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string make_stream(std::size_t target_bytes)
{
    static char const* const tokens[] = { "The", " answer", " is", " to", " use", " a", " hash", " map", ";",
        " Привет", ",", " это", " ответ", " на", " вопрос", " 🎯", "\\n", "```", "python", " O(n)" };
    std::string out;
    out.reserve(target_bytes + 512);
    std::size_t i = 0;
    while (out.size() < target_bytes) {
        if (i % 50 == 0)
            out += ": OPENROUTER PROCESSING\r\n\r\n";
        out += "data: {\"id\":\"gen-1734100000-AbCdEfGhIjKlMnOp\",\"provider\":\"Relay\",\"model\":\"fast\","
               "\"object\":\"chat.completion.chunk\",\"created\":1734100000,\"choices\":[{\"index\":0,"
               "\"delta\":{\"role\":\"assistant\",\"content\":\"";
        out += tokens[i % (sizeof tokens / sizeof *tokens)];
        out += "\"},\"finish_reason\":null,\"native_finish_reason\":null,\"logprobs\":null}]}\n\n";
        ++i;
    }
    out += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1200,\"completion_tokens\":300,\"cost\":0.0004}}\n\n";
    out += "data: [DONE]\n\n";
    return out;
}

void BM_SseParse(benchmark::State& state)
{
    static std::string const stream = make_stream(4 * 1024 * 1024);
    auto const piece = static_cast<std::size_t>(state.range(0));
    std::size_t payloads = 0;
    for (auto _ : state) {
        sse::Parser parser;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            parser.feed(std::string_view(stream).substr(at, piece), [&](std::string_view p) {
                benchmark::DoNotOptimize(p.data());
                ++payloads;
            });
        }
        benchmark::DoNotOptimize(parser.done());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["payloads"] = benchmark::Counter(static_cast<double>(payloads), benchmark::Counter::kIsRate);
}

}

// 64 B: worst case, every line cut; 1400 B: one TCP segment; 16 KiB: the client's read size.
BENCHMARK(BM_SseParse)->Arg(64)->Arg(1400)->Arg(16384)->Unit(benchmark::kMillisecond);
