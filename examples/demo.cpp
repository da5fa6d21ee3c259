// A small tour of the engine's core: a step buffer under zero-order hold and
// the value algebra of the three output types.
#include <cstdio>

#include "core/semantics.hpp"
#include "ring_buffer/ring_buffer.hpp"

int main() {
    using namespace kavix;
    RingBuffer<double> speed;
    const Name x = intern("speed");
    for (double t : {0.0, 0.5, 1.25}) {
        speed.insert_step(Step<double>{x, 10.0 * t, duration_from_secs_f64(t)});
    }
    for (std::size_t i = 0; i < speed.size(); ++i) std::printf("%s\n", record_text(speed[i]).c_str());
    const Step<double>* at = speed.zoh_at(duration_from_secs_f64(1.0));
    std::printf("value in force at 1s: %s\n", plain_real(at->value).c_str());

    using R = RobustnessSemantics<double>;
    using I = RobustnessSemantics<RobustnessInterval>;
    std::printf("robustness of speed > 3 at 1s: %s\n",
                plain_real(R::atomic_greater_than(at->value, 3)).c_str());
    std::printf("interval conjunction: %s\n",
                record_text(I::conjunction({-1, 4}, {0, 2})).c_str());
    return 0;
}
