/*
 * Defines make_until, which moves both operands into a new Until node with the given interval and
 * mode flags, and instantiates it explicitly, because its definition exists only here.
 */
#include "monitor/until_node.hpp"

#include <memory>

#include "core/robustness_interval.hpp"
#include "operators/until_operator/until_operator.hpp"

namespace kavix::detail {

template <class Y, bool EAGER, bool ROSI>
StlOperatorAndSignalIdentifier<Y> make_until(TimeInterval interval,
                                             StlOperatorAndSignalIdentifier<Y> left,
                                             StlOperatorAndSignalIdentifier<Y> right) {
    return std::make_unique<Until<Y, EAGER, ROSI>>(interval, std::move(left), std::move(right));
}

// Each use instantiates one combination. The nine uses cover the three output types with the flag
// pairs (false, false), (true, false) and (false, true); EAGER and ROSI both true has no
// instantiation.
#define KAVIX_MAKE_UNTIL(Y, EAGER, ROSI)                                             \
    template StlOperatorAndSignalIdentifier<Y> make_until<Y, EAGER, ROSI>(           \
        TimeInterval, StlOperatorAndSignalIdentifier<Y>, StlOperatorAndSignalIdentifier<Y>);
KAVIX_MAKE_UNTIL(bool, false, false)
KAVIX_MAKE_UNTIL(bool, true, false)
KAVIX_MAKE_UNTIL(bool, false, true)
KAVIX_MAKE_UNTIL(double, false, false)
KAVIX_MAKE_UNTIL(double, true, false)
KAVIX_MAKE_UNTIL(double, false, true)
KAVIX_MAKE_UNTIL(RobustnessInterval, false, false)
KAVIX_MAKE_UNTIL(RobustnessInterval, true, false)
KAVIX_MAKE_UNTIL(RobustnessInterval, false, true)
#undef KAVIX_MAKE_UNTIL

}  // namespace kavix::detail
