/*
 * Times two RingBuffer paths. The first appends one sample every 10 ns while guarded_prune trims
 * everything older than a 1000 ns window. The second runs zoh_at lookups over a fixed buffer of
 * 1024 samples.
 */
#include <benchmark/benchmark.h>

#include "core/semantics.hpp"
#include "ring_buffer/ring_buffer.hpp"

namespace kavix {
namespace {

// Appending in time order with a sliding window: the steady state of every
// operator's input buffer.
void BM_RingBufferAppendAndPrune(benchmark::State& state) {
    RingBuffer<double> buffer;
    const Name x = intern("x");
    std::uint64_t ns = 0;
    for (auto _ : state) {
        buffer.insert_step(Step<double>{x, 1.0, Duration::from_nanos(ns)});
        guarded_prune(buffer, Duration::from_nanos(1000), Duration::from_nanos(ns));
        ns += 10;
    }
    benchmark::DoNotOptimize(buffer.size());
}
BENCHMARK(BM_RingBufferAppendAndPrune);

void BM_ZohLookup(benchmark::State& state) {
    RingBuffer<double> buffer;
    const Name x = intern("x");
    for (std::uint64_t i = 0; i < 1024; ++i) {
        buffer.insert_step(Step<double>{x, double(i), Duration::from_nanos(i * 10)});
    }
    std::uint64_t q = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(buffer.zoh_at(Duration::from_nanos(q)));
        // 7919 shares no factor with 10240, so q visits every nanosecond from 0 to 10239 in a
        // scattered order, including times past the last sample at 10230 ns.
        q = (q + 7919) % 10240;
    }
}
BENCHMARK(BM_ZohLookup);

}  // namespace
}  // namespace kavix
