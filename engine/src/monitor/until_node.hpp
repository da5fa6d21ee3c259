#pragma once

#include "core/operator.hpp"
#include "formula_definition/time_interval.hpp"

namespace kavix::detail {

// A new Until node over two built operands. Built in a translation unit of
// its own: the Until and the Eventually/Globally headers each define the same
// internal helpers and cannot be included together.
template <class Y, bool EAGER, bool ROSI>
StlOperatorAndSignalIdentifier<Y> make_until(TimeInterval interval,
                                             StlOperatorAndSignalIdentifier<Y> left,
                                             StlOperatorAndSignalIdentifier<Y> right);

}  // namespace kavix::detail
