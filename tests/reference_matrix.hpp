// The packed matrix routines as first written, one sum at a time. The
// reference for collocation::dmfsd and collocation::dsinv, which must give the
// same doubles.
#pragma once

#include <cstdint>
#include <span>

namespace reference {

void dmfsd(std::span<double> a, std::int32_t n, std::int32_t kn, double eps, std::int32_t& ier);
void dsinv(std::span<double> a, std::int32_t n, std::int32_t kn, std::int32_t& ier);

}  // namespace reference
