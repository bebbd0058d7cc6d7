// SipHash, the keyed 64-bit hash, with its round counts as parameters (SipHash-c-d). Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace siphash {

// SipHash with c compression rounds and d finalization rounds under the key (k0, k1).
std::uint64_t hash(unsigned c_rounds, unsigned d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}
