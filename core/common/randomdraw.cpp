/*
 * Builds a new generator for each draw, so no state passes between calls; equal or reversed bounds
 * return low without a draw, since the distribution requires low not above high.
 */
#include "randomdraw.h"

#include <chrono>
#include <random>

namespace RandomDraw {

std::uint32_t uniform(std::uint32_t low, std::uint32_t high)
{
    if (high <= low)
        return low;
    const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    std::mt19937 generator(static_cast<std::uint32_t>(microseconds));
    std::uniform_int_distribution<std::uint32_t> distribution(low, high);
    return distribution(generator);
}

} // namespace RandomDraw
