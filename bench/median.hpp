#pragma once
// The figure every benchmark prints: the median of its rounds.
#include <algorithm>
#include <vector>

namespace drelt::bench {

// -1 when there were no rounds.
inline double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace drelt::bench
