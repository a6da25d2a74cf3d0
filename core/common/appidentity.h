#pragma once

// The application's identity. It selects the settings store and the data folders, so every
// program that shares the agent's store (the agent itself, its tests) applies it first.
namespace AppIdentity {

inline constexpr char ORGANIZATION_NAME[] = "TalliskInc";
inline constexpr char ORGANIZATION_DOMAIN[] = "tallisk.example";
inline constexpr char PRODUCT_NAME[] = "Zento Network Test";
inline constexpr char VERSION[] = "2.7.3";

// Sets organization name and domain, application name (the product name without spaces) and
// version on QCoreApplication, in that order. May be called before the application object exists.
void apply();

} // namespace AppIdentity
