/*
 * Explicitly instantiates the Not template for bool, double and RobustnessInterval outputs.
 */
#include "operators/not_operator/not_operator.hpp"

namespace kavix {

template class Not<bool>;
template class Not<double>;
template class Not<RobustnessInterval>;

}  // namespace kavix
