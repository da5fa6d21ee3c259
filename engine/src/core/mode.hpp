#pragma once

namespace kavix {

// The two mode flags of And, Or, Eventually, Globally and Until, fixed per
// node at construction. Operators take them as template parameters
// <class Y, bool EAGER, bool ROSI>; (true, true) does not exist.
//   delayed:             EAGER = false, ROSI = false
//   eager:               EAGER = true,  ROSI = false
//   robustness interval: EAGER = false, ROSI = true
template <bool EAGER, bool ROSI>
inline constexpr bool valid_mode_flags = !(EAGER && ROSI);

}  // namespace kavix
