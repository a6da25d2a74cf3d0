#pragma once

#include <cstdint>

// Every random value of the agent (delays of the timers, identifiers of the port pools) comes
// from here: a uniform draw, both ends included, from an MT19937 generator seeded afresh on
// each draw from the low 32 bits of the wall clock in microseconds.
namespace RandomDraw {

std::uint32_t uniform(std::uint32_t low, std::uint32_t high);

} // namespace RandomDraw
