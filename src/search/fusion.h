#pragma once
// Reciprocal rank fusion of a text ranking and a vector ranking into the one order a hybrid
// search pages through.

#include <span>
#include <vector>

#include "search/ranked.h"

namespace taverin {

// Each version of the two whole rankings (best first, each version at most once in each) scores
// the sum over the rankings holding it of weight / (60 + its rank there, from 1), the text's
// weight 1 and the vector's vector_weight; all of them, in the order of ranks_before. As both
// rankings are whole, a version's fused score never depends on the page asked for.
std::vector<Ranked> fuse(std::span<const Ranked> text, std::span<const Ranked> vector,
                         double vector_weight);

}  // namespace taverin
