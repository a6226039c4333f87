// The pure rules of renting: keywords of the image search, the pools'
// flags, the compute unit of a pool and the prices an order is checked
// against before it is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zentora::services::instance {

// A JSON list of texts when the trimmed text is one; else the pieces
// between line feeds, blanks, commas, full-width commas and tabs.
std::vector<std::string> RentalKeywords(std::string_view text);

// The flag under `key`, or under `alt` when `key` is absent or null: a
// boolean as it is, the texts "true" and "1", or anything that reads as 1.
bool RentalFlag(const json::Value* object, std::string_view key, std::string_view alt);

// Units of a pool: 1 for GPU; for CPU the section's total (else the
// hardware's CPU count, else 1) divided by the machine's unit total, at
// least 1.
int64_t RentalUnit(const json::Value& pool, int64_t category);

// The hourly price in millicents: the first positive of the hardware's
// discount and list prices; none when no member is positive.
std::optional<double> HourlyPriceMillicent(const json::Value& hardware);

// Cents of `units` at an hourly price in millicents, halves away from zero,
// clamped into the 64-bit range.
int64_t HourlyPriceCent(double millicent, int64_t units);

// The package of a payment type: the last match in the pool's, then the
// machine's, then the hardware's package lists; null when there is none.
const json::Value* RentalPackage(const json::Value& pool, int64_t payment_type);

// The package's price in cents: its last price entry's `priceCent`, else
// `price_cent`; none without one.
std::optional<int64_t> PackagePriceCent(const json::Value& package);

}  // namespace zentora::services::instance
