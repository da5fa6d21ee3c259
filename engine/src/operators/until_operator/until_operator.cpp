#include "operators/until_operator/until_operator.hpp"

namespace kavix {

// Every value type in every mode, so each instance is compiled and checked.
template class Until<bool, false, false>;
template class Until<bool, true, false>;
template class Until<bool, false, true>;
template class Until<double, false, false>;
template class Until<double, true, false>;
template class Until<double, false, true>;
template class Until<RobustnessInterval, false, false>;
template class Until<RobustnessInterval, true, false>;
template class Until<RobustnessInterval, false, true>;

}  // namespace kavix
