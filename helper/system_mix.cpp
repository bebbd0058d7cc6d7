/*
 * Chunks enter through add, which stamps the output's time and either hands them straight to the
 * writer when the map holds one output, or queues them and calls pump. remove erases an output and
 * pumps, so the rest are no longer held back by it. pump writes only as many samples as every live
 * output holds, so a slow output delays the sum rather than falling out of step with it.
 */
#include "system_mix.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace helper {

SystemMix::SystemMix(Clock clock, Writer writer)
    : clock(std::move(clock))
    , writer(std::move(writer))
{
}

void SystemMix::add(Output output, std::span<const std::int16_t> samples)
{
    if (samples.empty())
        return;
    Pending& pending = outputs[output];
    pending.last = clock();
    // The only output: nothing to wait for or add, so the chunk goes on as it came.
    if (outputs.size() == 1) {
        // Whatever was queued while other outputs were in the map is discarded, so it cannot be
        // summed in later, after the chunk that now passes through.
        pending.samples.drop_front(pending.samples.size());
        writer(samples);
        return;
    }
    pending.samples.append(samples);
    if (pending.samples.size() > capacity)
        pending.samples.drop_front(pending.samples.size() - capacity);
    pump();
}

void SystemMix::remove(Output output)
{
    if (outputs.erase(output) > 0)
        pump();
}

void SystemMix::pump()
{
    const auto now = clock();
    std::vector<Pending*> live;
    for (auto& [id, pending] : outputs) {
        if (now - pending.last < live_window)
            live.push_back(&pending);
        else
            // Samples of an output that fell silent would only arrive late; a sum has no use for them.
            pending.samples.drop_front(pending.samples.size());
    }
    if (live.empty())
        return;

    // With two live outputs holding 1600 and 700 samples, ready is 700: 700 summed samples go out
    // and the first queue keeps 900 for the next pump.
    std::size_t ready = std::numeric_limits<std::size_t>::max();
    for (const Pending* pending : live)
        ready = std::min(ready, pending->samples.size());
    if (ready == 0)
        return;

    summed.assign(ready, 0);
    if (live.size() == 1) {
        std::copy_n(live.front()->samples.front(), ready, summed.begin());
    } else {
        for (std::size_t i = 0; i < ready; ++i) {
            std::int32_t sum = 0;
            for (const Pending* pending : live)
                sum += pending->samples.front()[i];
            summed[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(sum, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
        }
    }
    for (Pending* pending : live)
        pending->samples.drop_front(ready);
    writer(summed);
}

}
