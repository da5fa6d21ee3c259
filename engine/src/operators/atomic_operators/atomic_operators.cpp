/*
 * Compiles the Atomic leaf operator for each of its three value types.
 */
#include "operators/atomic_operators/atomic_operators.hpp"

namespace kavix {

template class Atomic<bool>;
template class Atomic<double>;
template class Atomic<RobustnessInterval>;

}  // namespace kavix
