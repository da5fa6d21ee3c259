/*
 * Compiles And and Or for every value type in the delayed, eager and robustness-interval modes, so
 * that code including only the header can link against them.
 */
#include "operators/binary_operators/binary_operators.hpp"

namespace kavix {

// Every value type in every mode, for both operators.
#define KAVIX_BINARY_INSTANCES(Y)                                    \
    template class BinaryOperator<Y, false, false, BinaryKind::And>; \
    template class BinaryOperator<Y, true, false, BinaryKind::And>;  \
    template class BinaryOperator<Y, false, true, BinaryKind::And>;  \
    template class BinaryOperator<Y, false, false, BinaryKind::Or>;  \
    template class BinaryOperator<Y, true, false, BinaryKind::Or>;   \
    template class BinaryOperator<Y, false, true, BinaryKind::Or>;

// These are the same three value types that Atomic is compiled for.
KAVIX_BINARY_INSTANCES(bool)
KAVIX_BINARY_INSTANCES(double)
KAVIX_BINARY_INSTANCES(RobustnessInterval)

#undef KAVIX_BINARY_INSTANCES

}  // namespace kavix
